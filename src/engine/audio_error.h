#pragma once
#include <string>

#include "core/error.h"

namespace quillora {

// Failures of the audio tools, each with the sentence the user sees.
class AudioError : public Error {
public:
    enum class Kind { unreadable, noAudio, cannotWrite };

    // "The audio could not be read (" + reason + ")."
    static AudioError unreadable(const std::string& reason);
    // "This file has no sound to transcribe."
    static AudioError noAudio();
    // "The audio could not be saved on this device."
    static AudioError cannotWrite();

    Kind kind() const { return kind_; }
    // The reason of `unreadable`; empty otherwise.
    const std::string& reason() const { return reason_; }

private:
    AudioError(Kind kind, std::string reason, const std::string& sentence)
        : Error(sentence), kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

}  // namespace quillora
