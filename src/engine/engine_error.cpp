/*
 * Builds each failure from its kind, a detail for code to read and a full sentence for the user,
 * and turns foreign exceptions into plain words.
 */
#include "engine/engine_error.h"

#include <new>

namespace quillora {

EngineError EngineError::languageNotSupported(const std::string& name) {
    return {Kind::languageNotSupported, name,
            name + " cannot be transcribed on this device. Please choose another language."};
}

EngineError EngineError::notOnDevice(const std::string& name) {
    return {Kind::notOnDevice, name,
            name + " can only be transcribed over the internet on this system, and Quillora never sends audio away. "
                   "Please choose another language or update the system."};
}

EngineError EngineError::modelDownload(const std::string& reason) {
    return {Kind::modelDownload, reason,
            "The speech model for this language could not be downloaded (" + reason +
                "). Check the internet connection and try again. Your audio never leaves the device."};
}

// The reason is put after a colon, so it should read as a clause: "Transcription failed: the
// speech recogniser stopped answering".
EngineError EngineError::failed(const std::string& reason) {
    return {Kind::failed, reason, "Transcription failed: " + reason};
}

EngineError EngineError::notAllowed() {
    return {Kind::notAllowed, "",
            "Speech recognition is not allowed for Quillora. Allow it in your system's privacy settings."};
}

// Tests the dynamic type, so the exception must arrive by reference and not as a sliced copy.
// Texts of the program's own errors pass through; others are replaced, with lack of memory named
// apart.
std::string EngineError::plainReason(const std::exception& error) {
    if (dynamic_cast<const Error*>(&error)) return error.what();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "there was not enough memory";
    return "something unexpected went wrong";
}

}  // namespace quillora
