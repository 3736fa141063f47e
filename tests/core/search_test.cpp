/*
 * Checks how text is folded, how a query becomes terms, how snippets are cut and which hits a
 * search returns. The first three are compared with tables, and Search::search with small
 * libraries whose hits are written out by hand. Search::search then serves as the reference for
 * SearchIndex, which must give equal hits in equal order, also after an index is built from an
 * earlier one and a changed library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <unordered_set>

#include "core/search.h"
#include "core/search_index.h"

using namespace quillora;

namespace {

// Segments last one second and start 1.5 seconds apart, so the second one starts at 1.5, a value
// the hit tests rely on. Each gets a fresh id.
Transcript transcript(std::string title, std::vector<std::string> texts) {
    Transcript t;
    t.title = std::move(title);
    double start = 0;
    for (auto& text : texts) {
        t.segments.push_back(Segment{Uuid::generate(), start, start + 1, std::move(text), std::nullopt});
        start += 1.5;
    }
    return t;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

using Terms = std::vector<std::string>;

}  // namespace

TEST(Search, Fold) {
    // Folding can change the length of a text: ß becomes two letters, and an accent written as a
    // combining mark disappears. Positions in folded text are therefore not positions in the
    // original.
    const std::pair<const char*, const char*> cases[] = {
        {"Hello WORLD", "hello world"},
        {"Élan Ça", "elan ca"},
        {"ÅNGSTRÖM naïve", "angstrom naive"},
        {"ＡＢＣ１２", "abc12"},
        {"Straße", "strasse"},
        {"ﾃｽﾄ", "テスト"},
        {"日本語", "日本語"},
        {"e\u0301te\u0301", "ete"},
        {"", ""},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(Search::fold(text), folded) << text;

    // Latin text folds the same on its own as next to a character that needs the full path.
    std::string latin;
    // Covers U+0020 to U+024F without the control characters from 7F to 9F.
    for (char32_t c = 0x20; c < 0x250; ++c) {
        if (c >= 0x7F && c < 0xA0) continue;
        if (c < 0x80) {
            latin.push_back(static_cast<char>(c));
        } else {
            // Two-byte UTF-8, enough for code points below 0x800. For é, U+00E9, the shift gives 3
            // and the lead byte C3, and the low six bits give A9.
            latin.push_back(static_cast<char>(0xC0 | (c >> 6)));
            latin.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        latin += " ";
    }
    // The leading character folds to itself, so it can stand outside the call on the left while it
    // forces the full path on the right.
    EXPECT_EQ("\u65E5" + Search::fold(latin), Search::fold("\u65E5" + latin));
}

TEST(Search, Terms) {
    // Quotation marks group words into one term, trimmed at its ends but with its inner spacing
    // kept; straight and curly marks may be mixed. After a mark that is never closed, spaces still
    // split but a tab does not, so the last but one case yields a single term.
    const std::pair<const char*, Terms> cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"\" \" \u201C\u201D \"", {}},
        {"hello World", {"hello", "world"}},
        {"  spaced\n\tout  ", {"spaced", "out"}},
        {"\"New York\" city", {"new york", "city"}},
        {"\u201Cnew  york\u201D", {"new  york"}},
        {"\"mixed marks\u201D", {"mixed marks"}},
        {"\"  padded phrase \t\"", {"padded phrase"}},
        {"a\"b c\"d", {"a", "b c", "d"}},
        {"\"open phrase  here", {"open", "phrase", "here"}},
        {"\"a\tb", {"a\tb"}},
        {"Ünïcode ＦＵＬＬ", {"unicode", "full"}},
    };
    for (const auto& [query, terms] : cases) EXPECT_EQ(Search::terms(query), terms) << query;
}

TEST(Search, Snippet) {
    const std::string before200 = repeat("x", 10) + "Target" + repeat("y", 184);
    const std::string later = repeat("x", 120) + "Target" + repeat("y", 74);
    const std::string shortText = "A short Target text";
    const std::string absent150 = repeat("z", 150);
    const std::string sharp80 = "Straße " + repeat("s", 73);
    // The term has 7 letters where the text has 6, and the expected snippet is the one for no
    // match: the first 2 × 50 characters. They take 101 bytes because ß has two. The text above, 7
    // + 73 = 80 characters, fits whole and gets no mark.
    const std::string sharp150 = "Straße " + repeat("s", 143);
    // Clusters: an accent written as a combining mark counts as part of its letter.
    const std::string accents = repeat("e\u0301", 60) + "Target" + repeat("e\u0301", 60);
    struct Case {
        std::string text, term, expected;
        int radius;
    };
    // The radius counts characters on each side of the match. "Café" with a radius of 4 keeps " au
    // " behind it and marks the cut. When the term is absent, twice the radius is taken from the
    // start, so 30 letters at radius 5 leave 10.
    const Case cases[] = {
        {before200, "target", repeat("x", 10) + "Target" + repeat("y", 50) + "…", 50},
        {later, "target", "…" + repeat("x", 50) + "Target" + repeat("y", 50) + "…", 50},
        {shortText, "target", shortText, 50},
        {"Target", "target", "Target", 0},
        {"x Target x", "target", "…Target…", 0},
        {absent150, "target", repeat("z", 100) + "…", 50},
        {sharp80, "strasse", sharp80, 50},
        {sharp150, "strasse", sharp150.substr(0, 101) + "…", 50},
        {"Café au lait", "cafe", "Café au …", 4},
        {accents, "target", "…" + repeat("e\u0301", 3) + "Target" + repeat("e\u0301", 3) + "…", 3},
        {repeat("é", 30), "nothing", repeat("é", 10) + "…", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(Search::snippet(c.text, c.term, c.radius), c.expected) << c.text;
    // A match right at the radius: From would be 0, so no leading mark.
    EXPECT_EQ(Search::snippet(repeat("a", 5) + "b", "b", 5), repeat("a", 5) + "b");
}

TEST(Search, FindsEveryTermFoldedAnywhere) {
    // All terms must occur in the same segment, in whatever order, and may lie inside a longer
    // word, as in the joined one. The title matches none of the queries, so each hit has a segment
    // id.
    const std::vector<Transcript> library = {
        transcript("Planning", {"the budget for Zürich", "only budget here", "ZURICHBUDGETS joined",
                                "New  York with two spaces", "new york once", "ｂｕｄｇｅｔ in zurich"}),
    };
    auto segmentTexts = [&](std::string_view query) {
        std::vector<std::string> texts;
        for (const auto& hit : Search::search(library, query, 300)) {
            EXPECT_TRUE(hit.segmentID.has_value());
            texts.push_back(hit.snippet);
        }
        return texts;
    };
    EXPECT_EQ(segmentTexts("zurich budget"),
              (Terms{"the budget for Zürich", "ZURICHBUDGETS joined", "ｂｕｄｇｅｔ in zurich"}));
    EXPECT_EQ(segmentTexts("BUDGET zürich"), segmentTexts("zurich budget"));
    EXPECT_EQ(segmentTexts("\"new  york\""), (Terms{"New  York with two spaces"}));
    EXPECT_EQ(segmentTexts("\"new york\""), (Terms{"new york once"}));
    // Unquoted, the two words match with any spacing between them; the quoted forms above match
    // their own spacing alone.
    EXPECT_EQ(segmentTexts("new york"), (Terms{"New  York with two spaces", "new york once"}));
    // A query that leaves no terms finds nothing, rather than everything.
    for (const char* none : {"", "   ", "\"\"", "\u201C \u201D", "absent", "budget absent"})
        EXPECT_TRUE(Search::search(library, none, 300).empty()) << none;
    EXPECT_TRUE(Search::search(library, "budget", 0).empty());
    EXPECT_TRUE(Search::search(library, "budget", -1).empty());
}

TEST(Search, HitsInLibraryOrderUpToTheLimit) {
    const Transcript first = transcript("Budget review", {"no", "budget one", "x", "the Budget two"});
    const Transcript second = transcript("Other", {"budget three"});
    const std::vector<Transcript> library = {first, second};

    auto hits = Search::search(library, "budget", 300);
    ASSERT_EQ(hits.size(), 4u);
    // A title hit comes before the hits in its segments and has neither a segment id nor a time.
    EXPECT_EQ(hits[0], (SearchHit{first.id, std::nullopt, "Budget review", "Budget review", std::nullopt}));
    EXPECT_EQ(hits[1], (SearchHit{first.id, first.segments[1].id, "Budget review", "budget one", 1.5}));
    EXPECT_EQ(hits[2].segmentID, first.segments[3].id);
    EXPECT_EQ(hits[3].transcriptID, second.id);
    EXPECT_EQ(hits[0].identity(), first.id.text() + "-title");
    EXPECT_EQ(hits[1].identity(), first.id.text() + "-" + first.segments[1].id.text());
    EXPECT_EQ(Search::search(library, "budget", 2), std::vector<SearchHit>(hits.begin(), hits.begin() + 2));

    // 400 matching segments behind a matching title: exactly the limit.
    std::vector<std::string> many(400, "a budget line");
    const std::vector<Transcript> big = {transcript("budget", many)};
    auto capped = Search::search(big, "budget", 300);
    ASSERT_EQ(capped.size(), 300u);
    EXPECT_FALSE(capped[0].segmentID);
    // The title takes one of the 300 places, so the last hit is the 299th segment, at index 298.
    EXPECT_EQ(capped[299].segmentID, big[0].segments[298].id);
}

TEST(SearchIndex, SameHitsAsSearch) {
    // A library large enough to be scanned in parallel chunks.
    const char* words[] = {"budget", "Zürich", "meeting", "straße", "ｆｕｌｌ", "naïve", "plan", "日本",
                           "review", "Strasse", "x", "café", "Cafe", "new", "york"};
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(11);
    std::vector<Transcript> library;
    for (int t = 0; t < 60; ++t) {
        std::vector<std::string> texts;
        for (int s = 0; s < 200; ++s) {
            std::string text;
            for (int w = 0, n = 1 + random() % 12; w < n; ++w) text += std::string(words[random() % 15]) + " ";
            texts.push_back(text);
        }
        library.push_back(transcript(std::string(words[random() % 15]) + " notes", texts));
    }
    const SearchIndex index(library);
    const char* queries[] = {"budget", "zurich plan", "strasse", "\"new york\"", "cafe naive", "full 日本",
                             "notes", "x", "absent", "review budget meeting plan", "", "\"\""};
    for (const char* q : queries) {
        // The library has 60 titles and 12,000 segments, so this limit cuts nothing off.
        const auto all = Search::search(library, q, 1000000);
        for (int limit : {-1, 0, 1, 7, 300, 1000000}) {
            // A limited search must return the beginning of the full list. The clamp turns -1 into
            // 0 and a large limit into the number of hits.
            const auto expected = std::vector<SearchHit>(all.begin(), all.begin() + std::clamp<long>(limit, 0, all.size()));
            EXPECT_EQ(index.search(q, limit), expected) << q << " " << limit;
        }
    }

    // Rebuilt from a changed library: changed texts are folded anew, the rest reused.
    library[5].segments[7].text = "uniqueword appears";
    library.erase(library.begin());
    const SearchIndex updated(library, index);
    EXPECT_EQ(updated.transcriptCount(), library.size());
    EXPECT_EQ(updated.search("uniqueword", 300), Search::search(library, "uniqueword", 300));
    EXPECT_EQ(updated.search("uniqueword", 300).size(), 1u);
    // The earlier index still answers for the library it was built from.
    EXPECT_TRUE(index.search("uniqueword", 300).empty());
    EXPECT_EQ(updated.search("budget plan", 300), Search::search(library, "budget plan", 300));
}

TEST(SearchIndex, BuiltInStepsAndKeptCurrentByTheIdsThatChanged) {
    std::vector<Transcript> library;
    for (int t = 0; t < 12; ++t)
        library.push_back(transcript("call " + std::to_string(t), {"budget review", "plan " + std::to_string(t)}));
    // The first steps cover a leading part; the library changes between steps.
    SearchIndex index(std::span<const Transcript>(library.data(), 5), SearchIndex(), {});
    EXPECT_EQ(index.transcriptCount(), 5u);
    std::unordered_set<Uuid> changed;
    library[1].title = "renamed quarterly";             // covered, changed
    changed.insert(library[1].id);
    library[8].segments[0].text = "later uniqueword";  // not covered yet
    changed.insert(library[8].id);
    // The id has to be noted before the erase, while the transcript is still there.
    changed.insert(library[3].id);  // removed
    library.erase(library.begin() + 3);
    library.insert(library.begin(), transcript("fresh arrival", {"new uniqueword"}));
    changed.insert(library.front().id);
    // After the erase and the insert these eight are the new one and calls 0, 1, 2, 4, 5, 6 and 7.
    // Call 8 is still outside, and although the set is cleared next, the last step must pick up
    // its changed text.
    index = SearchIndex(std::span<const Transcript>(library.data(), 8), index, changed);
    changed.clear();
    library[2].segments[1].text = "edited after the step";
    changed.insert(library[2].id);
    index = SearchIndex(library, index, changed);

    ASSERT_EQ(index.transcriptCount(), library.size());
    // "call 1" must no longer find the renamed transcript but still find calls 10 and 11, and
    // "call 3" must not bring back the removed one.
    for (const char* q : {"uniqueword", "quarterly", "call 1", "call 3", "plan", "edited", "budget", "arrival"})
        EXPECT_EQ(index.search(q, 300), Search::search(library, q, 300)) << q;
}
