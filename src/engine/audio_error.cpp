/*
 * Each factory pairs a kind with the sentence handed to the `Error` base, so callers can branch on
 * one and show the other.
 */
#include "engine/audio_error.h"

namespace quillora {

AudioError AudioError::unreadable(const std::string& reason) {
    return AudioError(Kind::unreadable, reason, "The audio could not be read (" + reason + ").");
}

AudioError AudioError::noAudio() { return AudioError(Kind::noAudio, "", "This file has no sound to transcribe."); }

AudioError AudioError::cannotWrite() {
    return AudioError(Kind::cannotWrite, "", "The audio could not be saved on this device.");
}

}  // namespace quillora
