#include "engine/summarizer.h"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(Summarizer, SentenceForEachStatus) {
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

TEST(Summarizer, ReadingNeverWaitsOnTheNetwork) {
    // An address that is not on this computer: the shared probe finds that without a request.
    ::setenv("QUILLORA_MODEL_URL", "http://192.0.2.9:11434/v1", 1);
    auto started = std::chrono::steady_clock::now();
    std::optional<std::string> reason = Summarizer::unavailableReason();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_TRUE(reason);
    for (int i = 0; i < 300 && reason != Summarizer::reasonFor(LanguageModelStatus::notOnThisComputer); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reason = Summarizer::unavailableReason();
    }
    EXPECT_EQ(reason, "Summaries are off: the language model address is not on this computer.");
}

}  // namespace
}  // namespace quillora
