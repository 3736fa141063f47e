#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>

#include "core/error.h"

namespace quillora {

// A failed text-generation request. what() is the description for the user; kind() names the
// case, so callers can tell a full context or a refusal from other failures.
class GenerationError : public Error {
public:
    enum class Kind {
        exceededContextWindowSize,
        refusal,
        unsupportedLanguageOrLocale,
        timedOut,
        notOnThisComputer,
        unreachable,
        notReady,
        badAnswer,
        serverError,
    };

    GenerationError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
    Kind kind() const { return kind_; }
    static const char* caseName(Kind kind);
    // The case and the description, as in "GenerationError.refusal: …".
    std::string debugDescription() const;

private:
    Kind kind_;
};

// A language model that answers one prompt in a fresh conversation (no history between calls).
class TextGenerator {
public:
    virtual ~TextGenerator() = default;

    // `instructions` as the system message, `prompt` as the user message; returns the answer's text.
    virtual std::string respond(const std::string& instructions, const std::string& prompt,
                                std::stop_token stop = {}) = 0;

    // Like respond(), with the answer constrained to the JSON `schema` (named `schemaName`);
    // `schemaInPrompt` also shows the schema to the model in the prompt. Returns the parsed answer.
    virtual nlohmann::json respondStructured(const std::string& instructions, const std::string& prompt,
                                             const std::string& schemaName, const nlohmann::ordered_json& schema,
                                             bool schemaInPrompt, std::stop_token stop = {}) = 0;
};

}  // namespace quillora
