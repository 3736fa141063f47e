/*
 * Checks the sentence shown for each listed language model status, and that a server address off
 * this computer is reported at the first read. The first test calls reasonFor directly, while the
 * second goes through the environment variable and unavailableReason.
 */
#include "engine/summarizer.h"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(Summarizer, SentenceForEachStatus) {
    // No sentence means that summaries are available. A status still unknown reads the same as one
    // not ready yet.
    const std::pair<LanguageModelStatus, std::optional<std::string>> cases[] = {
        {LanguageModelStatus::available, std::nullopt},
        {LanguageModelStatus::notOnThisComputer,
         "Summaries are off: the language model address is not on this computer."},
        {LanguageModelStatus::noServer,
         "Summaries need a local language model server (such as llama.cpp's server or Ollama) running on this "
         "computer."},
        {LanguageModelStatus::notReady,
         "The local language model is still getting ready. Summaries will appear here once it has loaded."},
        {LanguageModelStatus::unknown,
         "The local language model is still getting ready. Summaries will appear here once it has loaded."},
        {LanguageModelStatus::unavailable, "The local language model is not available right now, so summaries are off."},
    };
    for (const auto& [status, sentence] : cases)
        EXPECT_EQ(Summarizer::reasonFor(status), sentence) << static_cast<int>(status);
}

TEST(Summarizer, AnAddressOffThisComputerIsToldAtTheFirstRead) {
    // A name, which must not be looked up, and an address off this computer: the shared probe
    // knows from the text alone, before its first check.
    ::setenv("QUILLORA_MODEL_URL", "http://example.invalid:11434/v1", 1);
    // Names under .invalid never resolve, but trying could take a while; the limit of one second
    // would show a lookup that stalls. The checks are non-fatal, so the variable is unset even
    // when one fails.
    auto started = std::chrono::steady_clock::now();
    std::optional<std::string> reason = Summarizer::unavailableReason();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(reason, "Summaries are off: the language model address is not on this computer.");
    ::unsetenv("QUILLORA_MODEL_URL");
}

}  // namespace
}  // namespace quillora
