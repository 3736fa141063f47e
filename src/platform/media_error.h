#pragma once
#include <string>

#include "core/error.h"

namespace quillora::audio {

// A failure of the platform's media services. what() is a full sentence; reason() is the
// library's own short description ("Invalid data found when processing input").
class MediaError : public Error {
public:
    MediaError(const std::string& sentence, std::string reason) : Error(sentence), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

    // "The file “name” could not be <verb> (reason)."
    static MediaError file(const std::string& verb, const std::string& fileName, const std::string& reason) {
        return MediaError("The file \u201C" + fileName + "\u201D could not be " + verb + " (" + reason + ").", reason);
    }

private:
    std::string reason_;
};

}  // namespace quillora::audio
