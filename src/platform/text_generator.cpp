/*
 * Gives each failure kind a fixed name, which debugDescription() puts before the user's message
 * for diagnostics.
 */
#include "platform/text_generator.h"

namespace quillora {

const char* GenerationError::caseName(Kind kind) {
    switch (kind) {
        case Kind::exceededContextWindowSize: return "exceededContextWindowSize";
        case Kind::refusal: return "refusal";
        case Kind::unsupportedLanguageOrLocale: return "unsupportedLanguageOrLocale";
        case Kind::timedOut: return "timedOut";
        case Kind::notOnThisComputer: return "notOnThisComputer";
        case Kind::unreachable: return "unreachable";
        case Kind::notReady: return "notReady";
        case Kind::badAnswer: return "badAnswer";
        case Kind::serverError: return "serverError";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new kind has no name here.
    return "unknown";
}

std::string GenerationError::debugDescription() const {
    return std::string("GenerationError.") + caseName(kind_) + ": " + what();
}

}  // namespace quillora
