#pragma once
#include <optional>
#include <string>

#include "platform/local_language_model.h"

namespace quillora::Summarizer {

// Why summaries cannot be made on this computer, in one sentence, or none when they can.
// Reads the status a background probe keeps current: never waits on the network.
std::optional<std::string> unavailableReason();

// The sentence for one status of the local language model.
std::optional<std::string> reasonFor(LanguageModelStatus status);

}  // namespace quillora::Summarizer
