/*
 * Checks that transcripts survive being written as JSON and read back, and that damaged input is
 * handled in a controlled way. Two builders supply the data: defaults() is the expected result
 * when a text holds only an id, and full() fills the optional members and uses awkward values.
 * Tests of single members wrap a snippet in an object with a valid id and compare the outcome with
 * an altered defaults(). Broken syntax or a bad id rejects the whole text, while a wrong value
 * costs only its member or its segment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "core/transcript_json.h"

using namespace quillora;

namespace {

// The ids are in upper case because the writer emits them so, and WrittenForm compares the parsed
// "id" directly with kID.
constexpr const char* kID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kSegID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
constexpr const char* kSegID2 = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The parse result is dereferenced unchecked, so the text must be a valid UUID.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// A transcript exactly as a file holding only "id" reads.
Transcript defaults() {
    // The id is set because a text without one does not read at all. "created" is the one member a
    // caller can't compare as it stands: a read without it takes the current time.
    Transcript t;
    t.id = uuid(kID);
    t.title = "Untitled";
    return t;
}

Segment segment(const char* id, double start, double end, std::string text, std::optional<Speaker> speaker) {
    return Segment{uuid(id), start, end, std::move(text), speaker};
}

// Other tests lean on this content: the non-finite cases change segments 0 and 1 and the summary,
// and the solidus check needs the slashes in the title and text. The second segment has no
// speaker, and its end, 5e-324, lies below its start, 1e-300, so the reader must not insist on
// start before end.
Transcript full() {
    Transcript t;
    t.id = uuid(kID);
    t.title = "Weekly sync / planning \"Q3\" — Überblick 日本語";
    t.created = Date{789123456.123456789};
    t.duration = 3599.987654321;
    t.localeID = "de-DE";
    t.source = SourceKind::meeting;
    t.segments = {segment(kSegID, 0.1, 2.3333333333333335, "Hello/there\n\ttab \\ back", Speaker::me),
                  segment(kSegID2, 1e-300, 5e-324, "", std::nullopt)};
    t.audioFile = "audio.m4a";
    t.trackFiles = {"me.m4a", "others.m4a"};
    t.trackOffset = 0.25;
    t.needsTranscription = true;
    t.summary = Summary{"Overview", {"a", "b/c"}, {}, Date{-1.5}};
    t.originalName = "call.mp4";
    return t;
}

// The comma is added only when members follow, since a trailing comma would make the object
// invalid and an empty snippet would then test the wrong thing.
std::optional<Transcript> readMembers(const std::string& members) {
    return TranscriptJson::read(std::string("{\"id\":\"") + kID + "\"" + (members.empty() ? "" : ",") + members + "}");
}

}  // namespace

TEST(TranscriptJson, RoundTripKeepsEveryField) {
    const Transcript t = full();
    auto back = TranscriptJson::read(TranscriptJson::write(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);

    // Optional members that are present but empty stay present.
    Transcript empty = defaults();
    // An empty string and an absent value are different states of these optionals; a writer that
    // skipped empty strings would bring them back as absent.
    empty.audioFile = "";
    empty.originalName = "";
    back = TranscriptJson::read(TranscriptJson::write(empty));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, empty);
}

TEST(TranscriptJson, DoublesRoundTripBitForBit) {
    // The fixed seed repeats the same values on every run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    Transcript t = defaults();
    for (int i = 0; i < 2000; ++i) {
        double d;
        do {
            // Random bits reach all magnitudes, which a uniform distribution over a range would
            // not. Patterns that are infinite or NaN are drawn again because the writer throws on
            // them.
            std::uint64_t bits = random();
            std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        t.segments.push_back(Segment{Uuid::generate(), d, -d, "", std::nullopt});
    }
    // This is the double right after 8e8. Written with too few digits it would read back as 8e8
    // itself.
    t.created = Date{std::nextafter(8e8, 9e8)};
    t.duration = std::numeric_limits<double>::max();
    t.trackOffset = std::numeric_limits<double>::denorm_min();
    auto back = TranscriptJson::read(TranscriptJson::write(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
}

TEST(TranscriptJson, WrittenForm) {
    Transcript t = full();
    const std::string text = TranscriptJson::write(t);

    // Standard JSON with the stored value forms.
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["id"], kID);
    EXPECT_EQ(j["created"].get<double>(), t.created.sinceReference);
    EXPECT_EQ(j["segments"][0]["speaker"], "me");
    EXPECT_FALSE(j["segments"][1].contains("speaker"));
    EXPECT_EQ(j["source"], "meeting");

    // Members in ascending order of their names, one per line.
    const char* order[] = {"\"audioFile\"", "\"created\"", "\"duration\"", "\"id\"", "\"localeID\"",
                           "\"needsTranscription\"", "\"originalName\"", "\"segments\"", "\"end\"",
                           "\"speaker\"", "\"start\"", "\"text\"", "\"source\"", "\"summary\"", "\"actionItems\"",
                           "\"created\"", "\"keyPoints\"", "\"overview\"", "\"title\"", "\"trackFiles\"",
                           "\"trackOffset\""};
    // Each search starts behind the last match, so the second "created" finds the one inside the
    // summary. After the first segment's "text" the search for "source" passes over the whole
    // second segment.
    std::size_t at = 0;
    for (const char* name : order) {
        // The assertion has to stop the test on a missing name, because the next check indexes the
        // text with the position found. That check steps back over the indentation and expects a
        // line feed.
        std::size_t found = text.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " after " << at;
        // Pretty-printed: each member starts its own line.
        EXPECT_EQ(text[text.find_last_not_of(' ', found - 1)], '\n') << name;
        at = found + 1;
    }

    // Every solidus is escaped.
    for (std::size_t i = text.find('/'); i != std::string::npos; i = text.find('/', i + 1))
        EXPECT_EQ(text[i - 1], '\\') << i;
    // This looks at the raw text because parsing turns the escaped solidus back into a plain one
    // and would hide the difference.
    EXPECT_NE(text.find("Hello\\/there"), std::string::npos);

    // Optional members are written only when present; lists always.
    Transcript bare = defaults();
    // Absent means that the name itself is missing, not that it is there with null.
    auto b = nlohmann::json::parse(TranscriptJson::write(bare));
    for (const char* absent : {"audioFile", "summary", "originalName"}) EXPECT_FALSE(b.contains(absent)) << absent;
    EXPECT_EQ(b["segments"], nlohmann::json::array());
    EXPECT_EQ(b["trackFiles"], nlohmann::json::array());
    EXPECT_EQ(b["needsTranscription"], false);
    bare.audioFile = "";
    EXPECT_EQ(nlohmann::json::parse(TranscriptJson::write(bare))["audioFile"], "");
}

TEST(TranscriptJson, NonFiniteNumbersFailTheWrite) {
    using Change = std::function<void(Transcript&)>;
    // JSON has no spelling for NaN or infinity, so the write must throw wherever such a number
    // sits, including inside segments and the summary.
    const std::pair<const char*, Change> cases[] = {
        {"duration NaN", [](Transcript& t) { t.duration = kNaN; }},
        {"duration inf", [](Transcript& t) { t.duration = kInf; }},
        {"created -inf", [](Transcript& t) { t.created = Date{-kInf}; }},
        {"trackOffset NaN", [](Transcript& t) { t.trackOffset = kNaN; }},
        {"segment start", [](Transcript& t) { t.segments[0].start = kInf; }},
        {"segment end", [](Transcript& t) { t.segments[1].end = kNaN; }},
        {"summary created", [](Transcript& t) { t.summary->created = Date{kNaN}; }},
    };
    for (const auto& [name, change] : cases) {
        // Each case starts from a fresh transcript, so an earlier bad number can't be what makes a
        // later case throw.
        Transcript t = full();
        change(t);
        EXPECT_THROW(TranscriptJson::write(t), NonFiniteNumberError) << name;
    }
}

TEST(TranscriptJson, MissingOrUnreadableMembersTakeDefaults) {
    using Change = std::function<void(Transcript&)>;
    const Change none = [](Transcript&) {};
    // The closing brace is left off so that a case can append more members, such as a speaker or a
    // second "start".
    const std::string seg = std::string("{\"id\":\"") + kSegID + "\",\"start\":1,\"end\":2,\"text\":\"hi\"";
    const std::string seg2 = std::string("{\"id\":\"") + kSegID2 + "\",\"start\":3,\"end\":4,\"text\":\"yo\"";
    const std::string summary = "\"overview\":\"o\",\"keyPoints\":[\"k\"],\"actionItems\":[]";
    struct Case {
        std::string members;
        Change expected;
    };
    // Number literals beyond the range of a double, such as 1e400, are valid JSON syntax, so they
    // count as one unreadable member and the title after them is kept. Lists differ: one number
    // among the trackFiles discards the whole list, whereas segments are dropped one by one.
    const Case cases[] = {
        {"", none},
        {"\"title\":5", none},
        {"\"title\":null", none},
        {"\"title\":\"a\\/b\\u00e9\"", [](Transcript& t) { t.title = "a/bé"; }},
        {"\"duration\":\"1\"", none},
        {"\"duration\":1e400", none},
        {"\"duration\":-1e400,\"title\":\"kept\"", [](Transcript& t) { t.title = "kept"; }},
        {"\"duration\":12", [](Transcript& t) { t.duration = 12; }},
        {"\"localeID\":null", none},
        {"\"source\":\"podcast\"", none},
        {"\"source\":\"recording\"", [](Transcript& t) { t.source = SourceKind::recording; }},
        {"\"segments\":{}", none},
        {"\"segments\":null", none},
        {"\"audioFile\":3", none},
        {"\"audioFile\":null", none},
        {"\"originalName\":false", none},
        {"\"trackFiles\":null", none},
        {"\"trackFiles\":[\"me.m4a\",1]", none},
        {"\"trackFiles\":[\"me.m4a\",\"others.m4a\"]", [](Transcript& t) { t.trackFiles = {"me.m4a", "others.m4a"}; }},
        {"\"trackOffset\":null", none},
        {"\"trackOffset\":1e999", none},
        {"\"needsTranscription\":1", none},
        {"\"needsTranscription\":null", none},
        {"\"needsTranscription\":true", [](Transcript& t) { t.needsTranscription = true; }},
        {"\"unknown\":{\"deep\":[1,2,{\"x\":null}]},\"title\":\"t\"", [](Transcript& t) { t.title = "t"; }},
        // Summaries are read strictly.
        {"\"summary\":{" + summary + "}", none},
        {"\"summary\":{" + summary + ",\"created\":null}", none},
        {"\"summary\":{" + summary + ",\"created\":1e400}", none},
        {"\"summary\":{\"overview\":\"o\",\"keyPoints\":[1],\"actionItems\":[],\"created\":3}", none},
        {"\"summary\":{" + summary + ",\"created\":3,\"extra\":1}",
         [](Transcript& t) { t.summary = Summary{"o", {"k"}, {}, Date{3}}; }},
        // One unreadable segment drops only itself.
        {"\"segments\":[" + seg + ",\"speaker\":\"boss\"}]", none},
        {"\"segments\":[" + seg + ",\"speaker\":\"boss\"}," + seg2 + "}]",
         [](Transcript& t) { t.segments = {segment(kSegID2, 3, 4, "yo", std::nullopt)}; }},
        {"\"segments\":[" + seg + ",\"speaker\":\"others\"},7,null,\"x\"," + seg2 + ",\"speaker\":null}]",
         [](Transcript& t) {
             // The elements 7, null and "x" vanish and the two good segments keep their order. A
             // null speaker reads as no speaker, while an unknown one such as "boss" costs the
             // whole segment.
             t.segments = {segment(kSegID, 1, 2, "hi", Speaker::others), segment(kSegID2, 3, 4, "yo", std::nullopt)};
         }},
        {"\"segments\":[" + seg + ",\"start\":1e400}," + seg2 + "}]",
         [](Transcript& t) { t.segments = {segment(kSegID2, 3, 4, "yo", std::nullopt)}; }},
        {"\"segments\":[{\"id\":\"nope\",\"start\":1,\"end\":2,\"text\":\"\"}," + seg2 + "}]",
         [](Transcript& t) { t.segments = {segment(kSegID2, 3, 4, "yo", std::nullopt)}; }},
        {"\"segments\":[{\"id\":\"" + std::string(kSegID) + "\",\"start\":1,\"text\":\"\"}]", none},
        {"\"segments\":[{\"id\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\"start\":1,\"end\":2,\"text\":\"a\"}]",
         [](Transcript& t) { t.segments = {segment(kSegID, 1, 2, "a", std::nullopt)}; }},
    };
    for (const auto& c : cases) {
        // No case sets a top-level "created", so the reader takes the time itself. The two clock
        // readings bracket that value, which is then copied into the expected transcript so that
        // the final comparison covers all the other members.
        const Date before = Date::now();
        auto t = readMembers(c.members);
        const Date after = Date::now();
        ASSERT_TRUE(t) << c.members;
        Transcript expected = defaults();
        c.expected(expected);
        EXPECT_GE(t->created, before) << c.members;
        EXPECT_LE(t->created, after) << c.members;
        expected.created = t->created;
        EXPECT_EQ(*t, expected) << c.members;
    }

    // An out-of-range "created" takes the moment of reading; a valid one is kept.
    auto late = readMembers("\"created\":-1e400");
    ASSERT_TRUE(late);
    // The present moment lies above 7e8 on this scale, so the check tells the current time apart
    // from zero or a negative infinity.
    EXPECT_GT(late->created.sinceReference, 7e8);
    EXPECT_EQ(readMembers("\"created\":12.5")->created, Date{12.5});
}

TEST(TranscriptJson, UnreadableTexts) {
    const std::string good = TranscriptJson::write(full());
    // Three kinds of text fail: those whose top level is no object, those without a valid id, and
    // those with broken syntax or encoding anywhere, even behind a valid id. The 5000 open
    // brackets also make sure that deep nesting ends in a failed read and not in an exhausted
    // stack.
    const std::string cases[] = {
        "",
        "   ",
        "null",
        "[]",
        "\"" + std::string(kID) + "\"",
        "{}",
        "{\"id\":null}",
        "{\"id\":5}",
        "{\"id\":\"not a uuid\"}",
        "{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950\"}",
        "{\"title\":\"no id\"}",
        std::string("{\"id\":\"") + kID + "\",\"title\":",
        std::string("{\"id\":\"") + kID + "\"} {\"id\":\"" + kID + "\"}",
        std::string("{\"id\":\"") + kID + "\",,\"title\":\"x\"}",
        std::string("{\"id\":\"") + kID + "\",\"title\":\"\xff\xfe\"}",
        std::string("{\"id\":\"") + kID + "\",\"segments\":[" + std::string(5000, '[') + "]}",
        good.substr(0, good.size() / 2),
    };
    for (const auto& text : cases) EXPECT_FALSE(TranscriptJson::read(text)) << text.substr(0, 200);
    // The undamaged text must read, or the half-length case above would prove nothing.
    EXPECT_TRUE(TranscriptJson::read(good));
}

TEST(TranscriptJson, AByteOrderMarkBeforeTheTextIsAccepted) {
    const std::string good = TranscriptJson::write(full());
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    // Exactly one mark is skipped, and only at the very first byte. A second mark, or one behind a
    // space, stays in the text and is not valid JSON; a mark alone leaves an empty text.
    const Case cases[] = {
        {"mark first", bom + good, true},
        {"mark, then white space", bom + "\n  " + good, true},
        {"two marks", bom + bom + good, false},
        {"white space, then the mark", " " + bom + good, false},
        {"half a mark", "\xEF\xBB" + good, false},
        {"the mark alone", bom, false},
    };
    for (const auto& c : cases) {
        std::optional<Transcript> read = TranscriptJson::read(c.text);
        EXPECT_EQ(read.has_value(), c.read) << c.name;
        if (read) {
            EXPECT_EQ(*read, full()) << c.name;
        }
    }
}

TEST(TranscriptJson, EveryTruncationAndGarbageIsRejectedWithoutHarm) {
    Transcript t = full();
    // One segment keeps the text short, as every prefix is read from its start and the work grows
    // with the square of the length.
    t.segments.resize(1);
    const std::string text = TranscriptJson::write(t);
    // Cutting anywhere before the closing brace leaves no JSON object.
    const std::size_t close = text.rfind('}');
    for (std::size_t n = 0; n < close; ++n) EXPECT_FALSE(TranscriptJson::read(text.substr(0, n))) << n;
    EXPECT_TRUE(TranscriptJson::read(text.substr(0, close + 1)));

    std::mt19937 random(3);
    for (int i = 0; i < 500; ++i) {
        std::string garbage(random() % 300, '\0');
        for (auto& c : garbage) c = static_cast<char>(random());
        // Every second round puts a valid opening and id before the noise, so that the parser gets
        // past the first bytes and meets it among the members.
        if (i % 2) garbage = "{\"id\":\"" + std::string(kID) + "\"," + garbage;
        (void)TranscriptJson::read(garbage);  // must not crash (sanitizers watch)
    }
}

TEST(TranscriptRecords, PlainTextAndWordCount) {
    Transcript t = defaults();
    EXPECT_EQ(t.plainText(), "");
    EXPECT_EQ(t.wordCount(), 0u);
    // Only the segment with a speaker gets a prefix, and the texts keep their spacing. The count
    // is two words for each segment: the "Me" label is not counted, and neither double spaces nor
    // the final no-break space add a word.
    t.segments = {segment(kSegID, 0, 1, "two  words", Speaker::me),
                  segment(kSegID2, 1, 2, " two\nwords\u00a0", std::nullopt)};
    EXPECT_EQ(t.plainText(), "Me: two  words\n two\nwords\u00a0");
    EXPECT_EQ(t.wordCount(), 4u);
}
