#pragma once
#include <exception>
#include <string>

#include "core/error.h"

namespace quillora {

// Failures of transcription and summaries, each with the sentence the user sees.
class EngineError : public Error {
public:
    enum class Kind { languageNotSupported, notOnDevice, modelDownload, failed, notAllowed };

    // `name` is the language's display name (or its identifier when it has none).
    static EngineError languageNotSupported(const std::string& name);
    static EngineError notOnDevice(const std::string& name);
    static EngineError modelDownload(const std::string& reason);
    static EngineError failed(const std::string& reason);
    static EngineError notAllowed();

    // The reason to show for a failure that is not one of the system's own errors: the library
    // texts of such failures ("std::bad_alloc") mean nothing to the user.
    static std::string plainReason(const std::exception& error);

    Kind kind() const { return kind_; }
    // The payload: display name or reason; empty for notAllowed.
    const std::string& detail() const { return detail_; }

private:
    EngineError(Kind kind, std::string detail, const std::string& sentence)
        : Error(sentence), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace quillora
