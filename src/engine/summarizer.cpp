/*
 * Maps each state of the local language model to the sentence that explains why summaries are off,
 * or to nothing when the model is available.
 */
#include "engine/summarizer.h"

#include "platform/language_model_probe.h"

namespace quillora::Summarizer {

std::optional<std::string> reasonFor(LanguageModelStatus status) {
    switch (status) {
        case LanguageModelStatus::available: return std::nullopt;
        case LanguageModelStatus::notOnThisComputer:
            return "Summaries are off: the language model address is not on this computer.";
        case LanguageModelStatus::noServer:
            return "Summaries need a local language model server (such as llama.cpp's server or Ollama) running on "
                   "this computer.";
        // Until the first check has answered, the model counts as getting ready.
        case LanguageModelStatus::unknown:
        case LanguageModelStatus::notReady:
            return "The local language model is still getting ready. Summaries will appear here once it has loaded.";
        case LanguageModelStatus::unavailable: break;
    }
    // Reached by `unavailable` through its break, and by a value outside the enum. As the switch
    // has no default label, a compiler can warn when a new status is given no case.
    return "The local language model is not available right now, so summaries are off.";
}

std::optional<std::string> unavailableReason() { return reasonFor(LanguageModelProbe::shared().status()); }

}  // namespace quillora::Summarizer
