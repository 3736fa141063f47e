/*
 * Table-driven checks of the text rules applied to recognised speech. Final results go in as timed
 * words and come back with capitals and full stops, the pauses between words deciding where a
 * sentence ends, while decoder tokens and partial texts are handled as plain strings. Small
 * helpers turn literals into segments and segments back into texts, so a table row shows the
 * spoken and the written form together.
 */
#include <gtest/gtest.h>

#include "platform/speech_formatter.h"

using namespace quillora::speech;

namespace {

struct W {
    const char* text;
    double start, end;
};

std::vector<TranscriptionSegment> words(std::initializer_list<W> ws) {
    std::vector<TranscriptionSegment> out;
    // A segment stores a start and a duration, not an end, so {"go", 0.46, 0.64} becomes a segment
    // at 0.46 lasting 0.18.
    for (const auto& w : ws) out.push_back({w.text, w.start, w.end - w.start});
    return out;
}

std::vector<std::string> texts(const std::vector<TranscriptionSegment>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(w.substring);
    return out;
}

}  // namespace

TEST(SpeechFormatter, FormatsFinalResults) {
    struct Case {
        const char* name;
        const char* locale;
        std::vector<TranscriptionSegment> in;
        std::vector<std::string> out;
    };
    // The two pause rows sit on either side of the limit: "hello" ends at 0.4, so "there" at 0.9
    // leaves 0.5 s and starts a sentence, while 0.89 leaves 0.49 s and does not.
    const std::vector<Case> cases = {
        {"one utterance ends with a full stop", "en-US",
         words({{"go", 0.46, 0.64}, {"forward", 0.64, 1.17}, {"ten", 1.17, 1.53}, {"meters", 1.53, 2.12}}),
         {"Go", "forward", "ten", "meters."}},
        {"a pause of 0.5 s ends a sentence", "en-US", words({{"hello", 0, 0.4}, {"there", 0.9, 1.2}}),
         {"Hello.", "There."}},
        {"a shorter pause does not", "en-US", words({{"hello", 0, 0.4}, {"there", 0.89, 1.2}}), {"Hello", "there."}},
        {"the pronoun and its contractions", "en-GB",
         words({{"so", 0, 0.2}, {"i", 0.2, 0.3}, {"think", 0.3, 0.5}, {"i'm", 0.5, 0.7}, {"in", 0.7, 0.8}}),
         {"So", "I", "think", "I'm", "in."}},
        {"the pronoun rule is English only", "de-DE", words({{"ja", 0, 0.2}, {"i", 0.2, 0.3}}), {"Ja", "i."}},
        {"only the first letter changes", "en-US", words({{"mcdonald's", 0, 0.5}, {"iPhone", 0.5, 0.9}}),
         {"Mcdonald's", "iPhone."}},
        {"letters beyond ASCII", "fr-FR", words({{"élan", 0, 0.5}, {"été", 1.2, 1.5}}), {"Élan.", "Été."}},
        {"the language's own capitals", "tr-TR", words({{"istanbul", 0, 0.5}}), {"İstanbul."}},
        {"a word that already ends a sentence gets no second stop", "en-US",
         words({{"mr.", 0, 0.3}, {"smith", 0.3, 0.6}}), {"Mr.", "Smith."}},
        {"nothing", "en-US", {}, {}},
    };
    for (const auto& c : cases) {
        auto got = SpeechFormatter::format(c.in, c.locale);
        EXPECT_EQ(texts(got), c.out) << c.name;
        // Formatting must give one segment for each one put in. This has to be an ASSERT, because
        // the loop below indexes the input by the output's size.
        ASSERT_EQ(got.size(), c.in.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Exact equality is meant: only the text may change, and the times have to come
            // through untouched.
            EXPECT_EQ(got[i].timestamp, c.in[i].timestamp) << c.name;
            EXPECT_EQ(got[i].duration, c.in[i].duration) << c.name;
        }
    }
}

TEST(SpeechFormatter, CleansDecoderWords) {
    // An empty result means the token holds no spoken word. A bracketed suffix goes only when it
    // is a number following a word, so "read(12)" becomes "read" but "word(x)" and "(parens)" stay
    // whole.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"<s>", ""},          {"</s>", ""},           {"<sil>", ""},       {"[NOISE]", ""},
        {"++UH++", ""},       {"forward(2)", "forward"}, {"read(12)", "read"}, {"i'm", "i'm"},
        {"(parens)", "(parens)"}, {"word(x)", "word(x)"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SpeechFormatter::cleanWord(in), out) << in;
}

TEST(SpeechFormatter, FormatsPartialTexts) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"go forward", "en-US", "Go forward"},
        {"<s> well i [NOISE] went(2) home", "en-US", "Well I went home"},
        {"  two   spaces ", "en-US", "Two spaces"},
        {"<sil>", "en-US", ""},
        {"", "en-US", ""},
        {"i bin", "de-DE", "I bin"},  // the start is always capitalised
        {"ja i", "de-DE", "Ja i"},
    };
    for (const auto& [in, locale, out] : cases) EXPECT_EQ(SpeechFormatter::formatPartial(in, locale), out) << in;
}

TEST(SpeechFormatter, JoinsWithSingleSpaces) {
    EXPECT_EQ(SpeechFormatter::join(words({{"Go", 0, 1}, {"home.", 1, 2}})), "Go home.");
    EXPECT_EQ(SpeechFormatter::join({}), "");
}
