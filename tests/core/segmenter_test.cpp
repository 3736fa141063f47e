/*
 * Pins down how timed words become segments and what is then done with finished segments. The text
 * rules come first: cleaning, sentence ends and the two character sets. Segmenter::sentences is
 * then tested at the edges of its pause, span and length limits, and splitByText supplies it with
 * timed pieces when there is just one text and its span. Shifting, merging and lookup by time work
 * on lists of finished segments. Lengths are counted in user-perceived characters, not bytes or
 * code points.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/segmenter.h"

using namespace quillora;

namespace {

// Leaves out the id and the speaker, which the tests check separately where they matter.
struct Expected {
    std::string text;
    double start;
    double end;
};

void expectSegments(const std::vector<Segment>& actual, const std::vector<Expected>& expected, const std::string& label) {
    // Stops this helper on a size mismatch, before the loop could index past the end of the
    // shorter list.
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].text, expected[i].text) << label << " #" << i;
        EXPECT_DOUBLE_EQ(actual[i].start, expected[i].start) << label << " #" << i;
        EXPECT_DOUBLE_EQ(actual[i].end, expected[i].end) << label << " #" << i;
    }
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A negative end, the default, stands for one second after the start.
Segment seg(std::string text, double start, double end = -1) {
    Segment s;
    s.text = std::move(text);
    s.start = start;
    s.end = end < 0 ? start + 1 : end;
    return s;
}

}  // namespace

TEST(Segmenter, Clean) {
    // Runs of space, tab and line feed shrink to one space and vanish at both ends. A separator
    // that is part of a longer character, such as CR LF, is left as it is.
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"", ""},
        {" \n\t ", ""},
        {"  Hello   world  ", "Hello world"},
        {"a\tb\nc", "a b c"},
        {"a\r\nb", "a\r\nb"},              // CR LF is one character, not a line feed
        {"a \r\n b", "a \r\n b"},
        {"a\rb", "a\rb"},
        {"a\u00A0b\u3000c", "a\u00A0b\u3000c"},  // only space, line feed and tab separate
        {"a \u0301b", "a \u0301b"},        // a space carrying a combining mark is not a space
        {"\n\u0301x", "\u0301x"},          // a line feed never takes a combining mark
        {"\u0600 x", "\u0600 x"},          // a prepended mark takes the space with it
    };
    for (const auto& c : cases) EXPECT_EQ(Segmenter::clean(c.in), c.out) << c.in;
}

TEST(Segmenter, EndsSentence) {
    struct Case { const char* text; bool ends; };
    // Trailing white space goes first, then closing marks, and the character left at the end
    // decides. The order matters for "Done. )": removing the bracket uncovers a space, which is
    // not trimmed again, so the text does not count as ended.
    const Case cases[] = {
        {"Done.", true},
        {"Done.)", true},
        {"\u201CDone.\u201D", true},
        {"He said \u201Cyes.\u201D", true},
        {"\u00ABHallo!\u00BB", true},
        {"Done.\u2019\u2019)", true},        // several closing marks
        {"Why?  \n", true},
        {"Done.\u2028", true},               // line separator counts as a newline
        {"Wait\u2026", true},
        {"\u7D42\u308F\u308A\u3002", true},  // ideographic full stop
        {"\u0915\u094D\u092F\u093E\u0964", true},  // Devanagari danda after a conjunct
        {"\u0644\u0645\u0627\u0630\u0627\u061F", true},
        {"(Hallo!", true},                   // opening marks are not removed, and need not be
        {"Done. )", false},                  // the space uncovered by the bracket is not trimmed
        {"He said (yes)", false},
        {"hello,", false},
        {"Done.\u0301", false},              // a full stop with a combining mark is another character
        {"Done\uFF0E", false},               // fullwidth full stop is not an ender
        {"", false},
        {"   \n", false},
        {")\u201D", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Segmenter::endsSentence(c.text), c.ends) << c.text;
}

TEST(Segmenter, CharacterSetsMatchCanonicalEquivalents) {
    // The literal sizes make a member that is added or lost by accident show up here.
    EXPECT_EQ(Segmenter::sentenceEnders().members().size(), 9u);
    EXPECT_EQ(Segmenter::softBreaks().members().size(), 6u);
    // Looks each member up in its own set, so the stored form and the form used for comparison
    // have to agree.
    for (const auto& m : Segmenter::sentenceEnders().members()) EXPECT_TRUE(Segmenter::sentenceEnders().contains(m)) << m;
    // U+037E GREEK QUESTION MARK is canonically a semicolon.
    EXPECT_TRUE(Segmenter::softBreaks().contains("\u037E"));
    EXPECT_FALSE(Segmenter::sentenceEnders().contains("\u037E"));
    EXPECT_FALSE(Segmenter::sentenceEnders().contains(".\u0301"));
    EXPECT_FALSE(Segmenter::sentenceEnders().contains(""));
    EXPECT_FALSE(Segmenter::softBreaks().contains("\u00B7"));
}

TEST(Segmenter, SentencesSplitAtEndersAndPauses) {
    // The full stop closes the first segment. The pause before the next word, 3.0 - 0.9 = 2.1
    // seconds, would be long enough as well.
    auto segments = Segmenter::sentences({{"Hello", 0, 0.4}, {" world.", 0.5, 0.9}, {" Next", 3.0, 3.3}}, Speaker::others);
    expectSegments(segments, {{"Hello world.", 0, 0.9}, {"Next", 3.0, 3.3}}, "example");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_NE(segments[0].id, segments[1].id);
    for (const auto& s : segments) EXPECT_EQ(s.speaker, Speaker::others);

    // The words run out without an ender or a pause, and the open segment is still returned.
    EXPECT_EQ(Segmenter::sentences({{" a", 0, 1}}, std::nullopt).at(0).speaker, std::nullopt);
    EXPECT_TRUE(Segmenter::sentences({}, Speaker::me).empty());
}

TEST(Segmenter, SentencesTable) {
    using W = std::vector<TimedWord>;
    // A segment closes after an ender, before a pause over 1.5 seconds, when its span reaches 21
    // seconds, at a soft break from 14 seconds on, or at 280 characters. A next word that is bare
    // punctuation without a leading space holds it open past an ender, the 21 seconds or the 280
    // characters. That is how "Wait" and three separate full stops stay together.
    struct Case { const char* label; W words; std::vector<Expected> segments; };
    // One short of the limit of 280, so a single further character decides whether the segment is
    // cut.
    const std::string a279 = repeat("a", 279);
    const std::string e279 = repeat("e\u0301", 279);  // 279 characters, 837 bytes
    // Many times sit right on a limit: 2.0 - 0.5 is exactly 1.5 and joins, while 2.0625 - 0.5 is
    // 1.5625 and splits. In the case of the furthest end, the pause before the third word is 4.5 -
    // 3 = 1.5; measured from the end of the second word it would be 3.5 and split.
    const Case cases[] = {
        {"gap of exactly 1.5 s joins", {{" a", 0, 0.5}, {" b", 2.0, 2.5}}, {{"a b", 0, 2.5}}},
        {"gap over 1.5 s splits", {{" a", 0, 0.5}, {" b", 2.0625, 2.5}}, {{"a", 0, 0.5}, {"b", 2.0625, 2.5}}},
        {"gap is measured from the furthest end", {{" a", 0, 3}, {" b", 0.5, 1}, {" c", 4.5, 5}}, {{"a b c", 0, 5}}},
        {"blank word opens nothing", {{"  ", 0, 1}, {"\n", 1, 2}, {" Hi", 5, 5.5}}, {{"Hi", 5, 5.5}}},
        {"blank word stretches an open segment", {{" Hi", 0, 0.5}, {"   ", 0.6, 3.0}}, {{"Hi", 0, 3.0}}},
        {"blank word after a long pause", {{" Hi", 0, 0.5}, {"  ", 9, 9.5}, {" there", 9.6, 10}},
         {{"Hi", 0, 0.5}, {"there", 9.6, 10}}},
        {"end before start", {{" Hi", 5, 3}}, {{"Hi", 5, 5}}},
        {"closing quote ends", {{" He", 0, 0.2}, {" said", 0.3, 0.5}, {" \u201Cyes.\u201D", 0.6, 0.8}, {" Next", 0.9, 1}},
         {{"He said \u201Cyes.\u201D", 0, 0.8}, {"Next", 0.9, 1}}},
        {"bracket without ender does not end", {{" He", 0, 0.2}, {" said", 0.3, 0.5}, {" (yes)", 0.6, 0.8}, {" Next", 0.9, 1}},
         {{"He said (yes) Next", 0, 1}}},
        {"ellipsis pieces stay together", {{" Wait", 0, 1}, {".", 1, 1.1}, {".", 1.1, 1.2}, {".", 1.2, 1.3}, {" Go", 1.4, 2}},
         {{"Wait...", 0, 1.3}, {"Go", 1.4, 2}}},
        {"soft break as its own word joins", {{" Yes", 0, 1}, {",", 1, 1.1}, {" sir.", 1.2, 2}}, {{"Yes, sir.", 0, 2}}},
        {"Greek question mark is a soft break", {{" Yes", 0, 1}, {"\u037E", 1, 1.1}, {" sir.", 1.2, 2}},
         {{"Yes\u037E sir.", 0, 2}}},
        {"next word with space before ender does not hold", {{" Yes.", 0, 1}, {" .", 1, 1.1}}, {{"Yes.", 0, 1}, {".", 1, 1.1}}},
        // Span limits.
        {"span reaching 21 s cuts mid-sentence", {{" a", 0, 1}, {" b", 1.2, 21.0}, {" c", 21.1, 21.5}}, {{"a b", 0, 21.0}, {"c", 21.1, 21.5}}},
        {"span under 21 s without soft break stays", {{" a", 0, 1}, {" b", 1.2, 20.99}, {" c", 21.1, 21.5}}, {{"a b c", 0, 21.5}}},
        {"soft break at 14 s cuts", {{" a", 0, 1}, {" b,", 1.2, 14.0}, {" c", 14.1, 14.5}}, {{"a b,", 0, 14.0}, {"c", 14.1, 14.5}}},
        {"ideographic comma at 14 s cuts", {{" a", 0, 1}, {" b\u3001", 1.2, 14.0}, {" c", 14.1, 14.5}}, {{"a b\u3001", 0, 14.0}, {"c", 14.1, 14.5}}},
        {"soft break with trailing space cuts", {{" a", 0, 1}, {" b,  ", 1.2, 14.0}, {" c", 14.1, 14.5}}, {{"a b,", 0, 14.0}, {"c", 14.1, 14.5}}},
        {"soft break before a newline does not cut", {{" a", 0, 1}, {" b,\n", 1.2, 14.0}, {" c", 14.1, 14.5}}, {{"a b, c", 0, 14.5}}},
        {"soft break before 14 s does not cut", {{" a", 0, 1}, {" b,", 1.2, 13.99}, {" c", 14.1, 14.5}}, {{"a b, c", 0, 14.5}}},
        {"from 14 s a word without soft break does not cut", {{" a", 0, 1}, {" b", 1.2, 15}, {" c,", 15.1, 16}, {" d", 16.1, 17}},
         {{"a b c,", 0, 16}, {"d", 16.1, 17}}},
        {"bare full stop holds past 21 s", {{" a", 0, 1}, {" b", 1.2, 22.0}, {".", 22.0, 22.1}, {" c", 22.2, 23}},
         {{"a b.", 0, 22.1}, {"c", 22.2, 23}}},
        // Length limit, in user-perceived characters.
        {"279 characters stay open", {{a279, 0, 1}, {"b", 1, 2}}, {{a279 + "b", 0, 2}}},
        {"280 characters cut", {{a279 + "a", 0, 1}, {" b", 1, 2}}, {{a279 + "a", 0, 1}, {"b", 1, 2}}},
        {"combined characters count once", {{e279, 0, 1}, {" b", 1, 2}}, {{e279 + " b", 0, 2}}},
        {"a combining mark joins the last character", {{a279, 0, 1}, {"\u0301", 1, 2}, {"b", 2, 3}},
         {{a279 + "\u0301b", 0, 3}}},
        {"CR LF across two words is one character", {{repeat("a", 278) + "\r", 0, 1}, {"\n", 1, 2}, {"b", 2, 3}},
         {{repeat("a", 278) + "\r\nb", 0, 3}}},
        {"bare comma holds past 279 characters", {{a279 + "a", 0, 1}, {",", 1, 2}, {" b", 2, 3}},
         {{a279 + "a,", 0, 2}, {"b", 2, 3}}},
    };
    // A blank word opens no segment but stretches an open one. After a long pause it closes the
    // segment and is dropped, so " there" starts at its own 9.6 and not at 9. An end before its
    // start is raised to the start, as with 5 and 3.
    for (const auto& c : cases) expectSegments(Segmenter::sentences(c.words, std::nullopt), c.segments, c.label);
}

TEST(Segmenter, SentencesCutLongSpeechByTheLimits) {
    // One word a second, no punctuation: cut after the word that brings the span to 21 s.
    std::vector<TimedWord> words;
    // Word i runs from i to i + 1, so there are no pauses. The segments take 21, 21 and the
    // remaining 8 words.
    for (int i = 0; i < 50; ++i) words.push_back({" w", double(i), double(i + 1)});
    auto segments = Segmenter::sentences(words, std::nullopt);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_DOUBLE_EQ(segments[0].end, 21);
    EXPECT_DOUBLE_EQ(segments[1].start, 21);
    EXPECT_DOUBLE_EQ(segments[1].end, 42);
    EXPECT_EQ(segments[0].text, repeat("w ", 20) + "w");

    // Short words, no punctuation: cut once the raw text passes 279 characters (2 per word).
    words.clear();
    // All 200 words fit into about 2 seconds, so the length is the one limit that can cut. The
    // leading spaces count towards it.
    for (int i = 0; i < 200; ++i) words.push_back({" w", i * 0.01, i * 0.01 + 0.01});
    segments = Segmenter::sentences(words, std::nullopt);
    ASSERT_EQ(segments.size(), 2u);
    // Cleaning removes the first leading space, so 280 raw characters leave 279.
    EXPECT_EQ(segments[0].text.size(), 139u * 2 + 1);  // 140 words: 280 raw characters
}

TEST(Segmenter, SplitByText) {
    struct Piece { const char* text; double start; double end; };
    struct Case { const char* text; double start; double end; std::vector<Piece> pieces; };
    // The text is cut after each ender, and the time is shared out by character count. "One. Two
    // three." has 15 characters over 10 seconds, so its first 4 take 40/15 seconds. Each further
    // full stop in "Wait..." becomes a piece of its own, one second of seven. White space at the
    // end stays with the last piece, and a text of white space alone gives no pieces.
    const Case cases[] = {
        {"One. Two three.", 10, 20, {{"One.", 10, 10 + 40.0 / 15}, {" Two three.", 10 + 40.0 / 15, 20}}},
        {"Wait...", 0, 7, {{"Wait.", 0, 5}, {".", 5, 6}, {".", 6, 7}}},
        {"no ender", 2, 4, {{"no ender", 2, 4}}},
        {"Hi. ", 0, 4, {{"Hi. ", 0, 4}}},                 // trailing space joins the last piece
        {"Hi. Yo", 0, 6, {{"Hi.", 0, 3}, {" Yo", 3, 6}}},
        {"\u306F\u3044\u3002\u3044\u3044\u3048\u3002", 0, 7, {{"\u306F\u3044\u3002", 0, 3}, {"\u3044\u3044\u3048\u3002", 3, 7}}},
        {"e\u0301. Ok.", 0, 6, {{"e\u0301.", 0, 2}, {" Ok.", 2, 6}}},  // lengths in characters, not code points
        {"One. Two.", 5, 1, {{"One.", 5, 5}, {" Two.", 5, 5}}},      // end before start
        {"   ", 0, 5, {}},
        {"", 0, 5, {}},
    };
    for (const auto& c : cases) {
        auto pieces = Segmenter::splitByText(c.text, c.start, c.end);
        // The loop below indexes both lists by the same position, so their sizes must agree first.
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.text;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].text, c.pieces[i].text) << c.text << " #" << i;
            EXPECT_DOUBLE_EQ(pieces[i].start, c.pieces[i].start) << c.text << " #" << i;
            EXPECT_DOUBLE_EQ(pieces[i].end, c.pieces[i].end) << c.text << " #" << i;
        }
    }
    // Its pieces make one segment per sentence.
    auto segments = Segmenter::sentences(Segmenter::splitByText("One. Two three.", 10, 20), Speaker::me);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].text, "Two three.");
}

TEST(Segmenter, Shift) {
    struct Case { double start, end, by, newStart, newEnd; };
    // Times are held at 0 or above, and the end never lies before the start. 2 to 4 moved by -3
    // gives -1 and 1, which becomes 0 and 1; 4 to 2 moved by 1 gives 5 and 3, which becomes 5 and
    // 5.
    const Case cases[] = {
        {2, 4, -5, 0, 0}, {2, 4, 3, 5, 7}, {2, 4, -3, 0, 1}, {2, 4, 0, 2, 4}, {4, 2, 1, 5, 5},
    };
    for (const auto& c : cases) {
        Segment s = seg("Hello", c.start, c.end);
        s.speaker = Speaker::others;
        auto moved = Segmenter::shift({s}, c.by);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_DOUBLE_EQ(moved[0].start, c.newStart) << c.start << " by " << c.by;
        EXPECT_DOUBLE_EQ(moved[0].end, c.newEnd) << c.start << " by " << c.by;
        // A moved segment is still the same segment, so its id has to survive along with its text
        // and speaker.
        EXPECT_EQ(moved[0].id, s.id);
        EXPECT_EQ(moved[0].text, s.text);
        EXPECT_EQ(moved[0].speaker, s.speaker);
    }
}

TEST(Segmenter, MergeTracks) {
    // Joins the one-letter texts, so a merged order can be compared as a single string.
    auto texts = [](const std::vector<Segment>& list) {
        std::string out;
        for (const auto& s : list) out += s.text;
        return out;
    };
    struct Case { std::vector<Segment> first, second; const char* order; };
    // Each step takes the earlier of the two front segments. In the first case A goes first, B
    // wins the tie at 5, then C and D follow in their own order although D starts at 1.
    const Case cases[] = {
        {{seg("A", 0), seg("B", 5)}, {seg("C", 5), seg("D", 1)}, "ABCD"},  // tie to the first; no re-sorting
        {{seg("A", 0), seg("B", 10)}, {seg("C", 3), seg("D", 12)}, "ACBD"},
        {{}, {seg("C", 3), seg("D", 1)}, "CD"},
        {{seg("A", 2)}, {}, "A"},
        {{}, {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(Segmenter::mergeTracks(c.first, c.second)), c.order) << c.order;

    Segment a = seg("A", 0);
    auto merged = Segmenter::mergeTracks({a}, {});
    // Compares whole segments, so merging must not alter or renew a field that takes part in the
    // comparison.
    EXPECT_EQ(merged.at(0), a);
}

TEST(Segmenter, Index) {
    const std::vector<Segment> list{seg("a", 0, 2), seg("b", 5, 6), seg("c", 10, 11)};
    struct Case { double at; std::optional<std::size_t> index; };
    // The result is the last segment that starts at or before the time; ends play no part. Second
    // 3 lies in the gap between 2 and 5 and still gives index 0, while a time before the first
    // start gives none.
    const Case cases[] = {
        {-1, std::nullopt}, {0, 0}, {3, 0}, {4.999, 0}, {5, 1}, {7, 1}, {10, 2}, {99, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(Segmenter::index(c.at, list), c.index) << c.at;
    EXPECT_EQ(Segmenter::index(0, {}), std::nullopt);
    EXPECT_EQ(Segmenter::index(3, {seg("x", 3)}), 0u);
    EXPECT_EQ(Segmenter::index(2, {seg("x", 3)}), std::nullopt);

    // Agrees with a linear scan on a longer list with equal starts.
    std::vector<Segment> many;
    // Integer division makes pairs of equal starts, 0, 0, 1, 1 and so on, with a single 18 at the
    // end. For equal starts the later position is the right answer.
    for (int i = 0; i < 37; ++i) many.push_back(seg("s", double(i / 2)));
    // Runs from before the first start to past the last. Quarter steps are exact in binary, so the
    // times hit the whole-number starts exactly.
    for (double t = -0.5; t < 20; t += 0.25) {
        std::optional<std::size_t> expected;
        for (std::size_t i = 0; i < many.size(); ++i) {
            // Keeps overwriting, so the last segment that qualifies wins.
            if (many[i].start <= t) expected = i;
        }
        EXPECT_EQ(Segmenter::index(t, many), expected) << t;
    }
}
