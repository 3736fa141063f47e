/*
 * Checks how a text is cut into pieces of limited length, where length means characters as a
 * reader sees them and not bytes. One table pins the exact pieces for small texts, a longer
 * generated text checks properties that must hold under several limits, and the last test fixes
 * the counting that those limits rest on.
 */
#include "core/text_chunker.h"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using Pieces = std::vector<std::string>;

TEST(TextChunker, Cases) {
    struct Case {
        const char* name;
        std::string text;
        long long size;
        Pieces expected;
    };
    // A line feed inside a piece counts towards the limit: "a\nb" is 3 characters, so with size 3
    // the "c" has to start a new piece.
    const Case cases[] = {
        {"empty", "", 5, {}},
        {"line feeds only", "\n\n\n", 5, {}},
        {"fits", "abc", 5, {"abc"}},
        {"size 0 acts as 1", "ab\nc", 0, {"a", "b", "c"}},
        {"negative size acts as 1", "xy", -7, {"x", "y"}},
        {"greedy packing", "a\nb\nc", 3, {"a\nb", "c"}},
        {"tail of a long line takes short lines", std::string(13, 'x') + "\nyy", 10,
         {std::string(10, 'x'), "xxx\nyy"}},
        {"twice the limit", std::string(20, 'z'), 10, {std::string(10, 'z'), std::string(10, 'z')}},
        {"long line after a piece", "ab\n" + std::string(7, 'q'), 3, {"ab", "qqq", "qqq", "q"}},
        {"blank lines inside stay", "a\n\nb", 10, {"a\n\nb"}},
        {"blank lines at the start leave no trace", "\n\na", 10, {"a"}},
        {"blank line right after an emitted piece", "abc\n\nd", 3, {"abc", "d"}},
        {"trailing line feed gives an empty last line", "a\n", 10, {"a\n"}},
        {"graphemes are never split", "e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301"}},
        {"emoji count as one", "\U0001F468\u200D\U0001F469\u200D\U0001F467ab", 2,
         {"\U0001F468\u200D\U0001F469\u200D\U0001F467a", "b"}},
        {"right to left", "\u05E9\u05DC\u05D5\u05DD\n\u05E2", 4, {"\u05E9\u05DC\u05D5\u05DD", "\u05E2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TextChunker::chunks(c.text, c.size), c.expected) << c.name;
}

TEST(TextChunker, PiecesNeverEmptyNorTooLongAndKeepEveryCharacter) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        // Runs are 0 to 22 letters long, so a limit such as 5 has to cut inside lines while 64 has
        // room for several.
        text += std::string(static_cast<std::size_t>(i * 7 % 23), 'a' + static_cast<char>(i % 26));
        text += i % 5 ? "\u00E9\n" : "\n\n";
    }
    for (long long size : {1, 2, 5, 17, 64, 1000}) {
        std::string joined;
        for (const auto& piece : TextChunker::chunks(text, size)) {
            EXPECT_FALSE(piece.empty());
            EXPECT_LE(TextChunker::length(piece), static_cast<std::size_t>(size));
            // Line feeds are left out on both sides because those at piece borders are dropped.
            for (char ch : piece)
                if (ch != '\n') joined += ch;
        }
        std::string expected;
        for (char ch : text)
            if (ch != '\n') expected += ch;
        EXPECT_EQ(joined, expected) << size;
    }
}

TEST(TextChunker, LengthCountsUserPerceivedCharacters) {
    EXPECT_EQ(TextChunker::length(""), 0u);
    EXPECT_EQ(TextChunker::length("abc"), 3u);
    // The e with its combining accent, the CR LF pair and the two regional indicators forming a
    // flag count as one each.
    EXPECT_EQ(TextChunker::length("e\u0301\r\n\U0001F1E9\U0001F1EA"), 3u);
}

}  // namespace
}  // namespace quillora
