/*
 * Holds the exporter to exact output for its text formats and to its rules for escaping, subtitle
 * timing and file names. Small builders make transcripts with a fixed date, and most tests run a
 * table of inputs through one exporter call, printing the input when a row fails. Whole documents
 * are compared first, then the single helpers, then large and odd input. The last test writes
 * subtitles to disk and has ffmpeg read them back. PDF appears only in the file name and format
 * name checks.
 */
#include "core/exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/fixed_locale.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Registered while statics are initialised, so it is in place before any test runs. GoogleTest
// owns the object and deletes it. The expected dates below need US English and UTC.
const auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::FixedLocale);

const std::string kDate = "January 2, 2024 at 3:04\u202FPM";
// The empty entry before the first semicolon of the colour table is colour 0. So \cf1 is black,
// \cf2 colours the date and times, \cf3 the label Me and \cf4 the label Others; changing the order
// recolours them.
const std::string kRtfHeader =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}}{\\colortbl;\\red0\\green0\\blue0;"
    "\\red91\\green61\\blue245;\\red0\\green128\\blue128;\\red214\\green96\\blue0;}\n";

// Takes the times as given, so tests can pass NaN, infinities or an end before the start. Without
// a speaker the exports show no label.
Segment seg(double start, double end, std::string text, std::optional<Speaker> speaker = std::nullopt) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.speaker = speaker;
    return s;
}

// Leaves summary and segments unset; a test adds just the parts it needs.
Transcript base(std::string title, double duration) {
    Transcript t;
    t.title = std::move(title);
    t.created = Date::fromUnix(1704207840);  // 2024-01-02 15:04 UTC
    t.duration = duration;
    return t;
}

// Packs the awkward cases into one transcript: Markdown and RTF special characters, an arrow that
// looks like a cue timing, a segment of 0.05 s, blank lines inside a text and a time past one
// hour. The duration of 3725 s is 1 h 2 min 5 s, shown as "1 h 02 min" with the seconds dropped.
Transcript full() {
    Transcript t = base("Weekly *sync* {1}", 3725);
    t.summary = Summary{"We met.", {"Budget <ok>", "Plan"}, {"Send notes"}, Date{}};
    t.segments = {seg(65.4, 67, "Hi --> there & <you>", Speaker::others), seg(70, 70.05, " Plain\n\n  text "),
                  seg(3725.5, 3730, "\u00E9\ttab", Speaker::me)};
    return t;
}

// With no title and no segments, text and Markdown still write their heading lines, SubRip gives
// an empty string and WebVTT just its signature.
Transcript empty() { return base("", 0); }

// A summary without key points or action items: their headings must vanish, not stand over empty
// lists. At 59 s the duration is still shown in seconds alone.
Transcript overviewOnly() {
    Transcript t = base("Notes", 59);
    t.summary = Summary{"Short.", {}, {}, Date{}};
    t.segments = {seg(1, 2, "One")};
    return t;
}

// The builder is a plain function pointer, called afresh for each row, so no row sees a transcript
// another one has used.
struct Case {
    const char* name;
    Transcript (*make)();
    ExportFormat format;
    std::string expected;
};

// The same segments come out differently by format. Text and Markdown keep the inner blank lines
// and spaces of " Plain\n\n  text ", while the cues trim them away. The segment from 70 to 70.05 s
// is stretched to 70.2 s in cues, and "-->" in spoken text becomes an arrow character there, since
// it would read as a timing line.
TEST(Exporter, TextFormatsByteForByte) {
    const Case cases[] = {
        {"full txt", full, ExportFormat::txt,
         "Weekly *sync* {1}\n" + kDate + " \u00B7 1 h 02 min\n\n"
         "SUMMARY\nWe met.\n\nKEY POINTS\n- Budget <ok>\n- Plan\n\nACTION ITEMS\n- Send notes\n\n\n"
         "[1:05] Others: Hi --> there & <you>\n[1:10]  Plain\n\n  text \n[1:02:05] Me: \u00E9\ttab\n"},
        {"full md", full, ExportFormat::md,
         "# Weekly \\*sync\\* {1}\n\n*" + kDate + " \u00B7 1 h 02 min*\n\n"
         "## Summary\n\nWe met.\n\n### Key points\n\n- Budget \\<ok\\>\n- Plan\n\n"
         "### Action items\n\n- [ ] Send notes\n\n## Transcript\n\n"
         "**[1:05]** **Others:** Hi --\\> there & \\<you\\>\n\n**[1:10]**  Plain\n\n  text \n\n"
         "**[1:02:05]** **Me:** \u00E9\ttab\n"},
        {"full srt", full, ExportFormat::srt,
         "1\n00:01:05,400 --> 00:01:07,000\nOthers: Hi \u2192 there & <you>\n\n"
         "2\n00:01:10,000 --> 00:01:10,200\nPlain\ntext\n\n"
         "3\n01:02:05,500 --> 01:02:10,000\nMe: \u00E9\ttab\n\n"},
        {"full vtt", full, ExportFormat::vtt,
         "WEBVTT\n\n00:01:05.400 --> 00:01:07.000\n<v Others>Hi \u2192 there &amp; &lt;you&gt;\n\n"
         "00:01:10.000 --> 00:01:10.200\nPlain\ntext\n\n"
         "01:02:05.500 --> 01:02:10.000\n<v Me>\u00E9\ttab\n\n"},
        {"full rtf", full, ExportFormat::rtf,
         kRtfHeader + "\\f0\\fs22\\cf1 {\\b\\fs36 Weekly *sync* \\{1\\}}\\par\n"
                      "{\\cf2 January 2, 2024 at 3:04\\u8239?PM \\u183? 1 h 02 min}\\par\\par\n"
                      "{\\b\\fs28 Summary}\\par We met.\\par\\par\n"
                      "{\\b Key points}\\par \\bullet Budget <ok>\\par \\bullet Plan\\par \\par\n"
                      "{\\b Action items}\\par \\bullet Send notes\\par \\par\n"
                      "{\\cf2 [1:05]} {\\b\\cf4 Others:} Hi --> there & <you>\\par\n"
                      "{\\cf2 [1:10]}  Plain\\line \\line   text \\par\n"
                      "{\\cf2 [1:02:05]} {\\b\\cf3 Me:} \\u233?\\tab tab\\par\n}"},
        {"empty txt", empty, ExportFormat::txt, "\n" + kDate + " \u00B7 0 s\n\n\n"},
        {"empty md", empty, ExportFormat::md, "# \n\n*" + kDate + " \u00B7 0 s*\n\n## Transcript\n\n\n"},
        {"empty srt", empty, ExportFormat::srt, ""},
        {"empty vtt", empty, ExportFormat::vtt, "WEBVTT\n\n"},
        {"empty rtf", empty, ExportFormat::rtf,
         kRtfHeader + "\\f0\\fs22\\cf1 {\\b\\fs36 }\\par\n{\\cf2 January 2, 2024 at 3:04\\u8239?PM \\u183? 0 s}"
                      "\\par\\par\n}"},
        {"overview only txt", overviewOnly, ExportFormat::txt,
         "Notes\n" + kDate + " \u00B7 59 s\n\nSUMMARY\nShort.\n\n\n[0:01] One\n"},
        {"overview only md", overviewOnly, ExportFormat::md,
         "# Notes\n\n*" + kDate + " \u00B7 59 s*\n\n## Summary\n\nShort.\n\n## Transcript\n\n**[0:01]** One\n"},
        {"overview only rtf", overviewOnly, ExportFormat::rtf,
         kRtfHeader + "\\f0\\fs22\\cf1 {\\b\\fs36 Notes}\\par\n{\\cf2 January 2, 2024 at 3:04\\u8239?PM \\u183? 59 s}"
                      "\\par\\par\n{\\b\\fs28 Summary}\\par Short.\\par\\par\n{\\cf2 [0:01]} One\\par\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(Exporter::data(c.make(), c.format), c.expected) << c.name;
}

// Without timestamps the brackets go but the speaker label stays.
TEST(Exporter, PlainTextWithoutTimestamps) {
    Transcript t = base("T", 5);
    t.segments = {seg(65.4, 66, "Hi", Speaker::others), seg(70, 71, "Yo")};
    EXPECT_EQ(Exporter::plainText(t, false), "T\n" + kDate + " \u00B7 5 s\n\nOthers: Hi\nYo\n");
}

// A backslash is escaped along with the other characters, each exactly once: \* becomes \\\*, not
// more. Parentheses, full stops, hyphens, plus and exclamation marks stay as they are, so ordinary
// prose remains readable.
TEST(Exporter, MarkdownEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a*b_c", "a\\*b\\_c"},
        {"\\*", "\\\\\\*"},
        {"`code` [x](y) #1 <b>", "\\`code\\` \\[x\\](y) \\#1 \\<b\\>"},
        {"plain, text. (ok) - + !", "plain, text. (ok) - + !"},
        {"\u05E9\u05DC\u05D5\u05DD e\u0301", "\u05E9\u05DC\u05D5\u05DD e\u0301"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Exporter::markdownEscape(in), out) << in;
}

// A blank line ends a cue in both subtitle formats, so each line is trimmed and empty ones are
// dropped. CR LF counts as one break, and the Unicode separators, vertical tab and form feed count
// as breaks too. Trimming covers no-break and ideographic spaces; spaces inside a line stay.
TEST(Exporter, CueText) {
    const std::pair<std::string, std::string> cases[] = {
        {" word \n\nsecond", "word\nsecond"},
        {"a\r\nb", "a\nb"},
        {"a\u2028b\u2029c\u0085d\x0B" "e\x0C" "f", "a\nb\nc\nd\ne\nf"},
        {"\t\u00A0x\u3000 ", "x"},
        {"  \n \t\n", ""},
        {"in  side", "in  side"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Exporter::cueText(in), out) << in;
}

// RTF writes characters beyond ASCII as signed 16-bit UTF-16 units, each followed by a question
// mark for old readers. U+1F600 is the pair 55357 and 56832; less 65536 these give -10179 and
// -8704. A malformed byte becomes U+FFFD, which is 65533 - 65536 = -3.
TEST(Exporter, RtfEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\b{c}", "a\\\\b\\{c\\}"},
        {"x\ty\nz\r!", "x\\tab y\\line z!"},
        {std::string("nul\0bell\x07", 9), "nulbell"},
        {"\u00E9 \u2192 \uFFFD \x7F", "\\u233? \\u8594? \\u-3? \\u127?"},
        {"\U0001F600", "\\u-10179?\\u-8704?"},
        {"\xFF", "\\u-3?"},
    };
    for (const auto& [in, out] : cases) {
        std::string escaped = Exporter::rtfEscape(in);
        EXPECT_EQ(escaped, out) << in;
        // Read as unsigned char because a signed char above 127 would be negative and pass this
        // check.
        for (unsigned char c : escaped) EXPECT_LT(c, 128) << in;
    }
}

// A control character other than tab and the line breaks would end a subtitle reader's cue: the
// subtitles show U+FFFD in its place; plain text and Markdown keep the text as it is, RTF drops C0.
TEST(Exporter, ControlCharactersPerFormat) {
    // Hides the outer Case within this test. Text and Markdown need no field, as they are compared
    // with the input itself.
    struct Case {
        std::string text;
        std::string cue;    // SubRip and WebVTT
        std::string rtf;
    };
    // Literals are split after a hex escape where the next letter is a hex digit and would be read
    // as part of it. Strings holding a NUL are given their length, or they would end there.
    const Case cases[] = {
        {std::string("a\0b", 3), "a\uFFFDb", "ab"},
        {"a\x01" "b\x1B" "c\x1F" "d", "a\uFFFDb\uFFFDc\uFFFDd", "abcd"},
        {"del\x7F" "c1\u0080\u009F", "del\uFFFDc1\uFFFD\uFFFD", "del\\u127?c1\\u128?\\u159?"},
        {"tab\tstays", "tab\tstays", "tab\\tab stays"},
        {"bad \xFF byte", "bad \uFFFD byte", "bad \\u-3? byte"},
        {std::string("\0", 1), "\uFFFD", ""},
    };
    for (const auto& c : cases) {
        Transcript t = base("T", 5);
        // The second segment shows that nothing after the odd character is lost.
        t.segments = {seg(1, 2, c.text, Speaker::me), seg(3, 4, "after")};
        EXPECT_EQ(Exporter::srt(t.segments),
                  "1\n00:00:01,000 --> 00:00:02,000\nMe: " + c.cue + "\n\n2\n00:00:03,000 --> 00:00:04,000\nafter\n\n")
            << c.text;
        EXPECT_EQ(Exporter::vtt(t.segments), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<v Me>" + c.cue +
                                                 "\n\n00:00:03.000 --> 00:00:04.000\nafter\n\n")
            << c.text;
        EXPECT_NE(Exporter::data(t, ExportFormat::txt).find("[0:01] Me: " + c.text + "\n[0:03] after\n"),
                  std::string::npos)
            << c.text;
        EXPECT_NE(Exporter::data(t, ExportFormat::md).find("**Me:** " + c.text + "\n\n**[0:03]** after\n"),
                  std::string::npos)
            << c.text;
        EXPECT_NE(Exporter::data(t, ExportFormat::rtf).find("{\\b\\cf3 Me:} " + c.rtf + "\\par\n"), std::string::npos)
            << c.text;
    }
}

// Starts that are negative or not finite become 0, and a cue lasts at least 0.2 s, so 10 to 9 is
// written as 10 to 10.2. An infinite end also falls back to that minimum. Hours may grow past two
// digits: 360000 s is 100:00:00.
TEST(Exporter, SubtitleTimings) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Timing {
        double start, end;
        std::string line;
    };
    const Timing cases[] = {
        {10.0, 10.05, "00:00:10,000 --> 00:00:10,200"},
        {10.0, 9.0, "00:00:10,000 --> 00:00:10,200"},
        {-1, 2, "00:00:00,000 --> 00:00:02,000"},
        {nan, nan, "00:00:00,000 --> 00:00:00,200"},
        {inf, -inf, "00:00:00,000 --> 00:00:00,200"},
        {5, inf, "00:00:05,000 --> 00:00:05,200"},
        {3725.5, 3726, "01:02:05,500 --> 01:02:06,000"},
        {360000, 360001, "100:00:00,000 --> 100:00:01,000"},
    };
    for (const auto& c : cases) {
        std::string out = Exporter::srt({seg(c.start, c.end, "x")});
        EXPECT_EQ(out, "1\n" + c.line + "\nx\n\n") << c.start << " " << c.end;
    }
    // Absurd values saturate rather than overflow (checked by the sanitiser build).
    for (double v : {1e300, std::numeric_limits<double>::max(), 9.3e15}) {
        // Only the shape is checked, not the digits. In milliseconds 9.3e15 s is 9.3e18, just
        // above the signed 64-bit maximum of about 9.22e18.
        std::string out = Exporter::vtt({seg(v, v, "x")});
        EXPECT_EQ(out.rfind("WEBVTT\n\n", 0), 0u);
        EXPECT_NE(out.find(" --> "), std::string::npos);
    }
    EXPECT_EQ(Exporter::vttStamp(3725.5), "01:02:05.500");
}

// Cue numbers count the cues written, not the segments: the third segment gets number 2.
TEST(Exporter, EmptyCuesUseNoNumber) {
    std::vector<Segment> segments = {seg(1, 2, "one"), seg(2, 3, "  \n\t \n"), seg(3, 4, "three", Speaker::me)};
    EXPECT_EQ(Exporter::srt(segments),
              "1\n00:00:01,000 --> 00:00:02,000\none\n\n2\n00:00:03,000 --> 00:00:04,000\nMe: three\n\n");
    EXPECT_EQ(Exporter::vtt(segments),
              "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\none\n\n00:00:03.000 --> 00:00:04.000\n<v Me>three\n\n");
}

// Forbidden and control characters each become a space, then the ends are trimmed, then leading
// dots go. That order is why ". x" keeps its space, and a trailing dot stays before the extension.
// A title with nothing left falls back to "Transcript", and 100 letters are cut to 80.
TEST(Exporter, FileNames) {
    struct NameCase {
        std::string title;
        ExportFormat format;
        std::string expected;
    };
    const NameCase cases[] = {
        {"a/b:c", ExportFormat::txt, "a b c.txt"},
        {"   ", ExportFormat::md, "Transcript.md"},
        {"...notes", ExportFormat::pdf, "notes.pdf"},
        {". x", ExportFormat::srt, " x.srt"},
        {"\\?%*|\"<>", ExportFormat::vtt, "Transcript.vtt"},
        {"a\tb\nc\rd\x01" "e\x7F" "f", ExportFormat::txt, "a b c d e f.txt"},
        {"\n  Plan .  \t", ExportFormat::rtf, "Plan ..rtf"},
        {std::string(100, 'x'), ExportFormat::rtf, std::string(80, 'x') + ".rtf"},
        {"", ExportFormat::pdf, "Transcript.pdf"},
        {"\u05E9\u05DC\u05D5\u05DD", ExportFormat::txt, "\u05E9\u05DC\u05D5\u05DD.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(Exporter::fileName(base(c.title, 0), c.format), c.expected) << c.title;
}

TEST(Exporter, FileNameCutsOnCharacterBoundariesWithinTheByteLimit) {
    // 80 characters of e + two combining marks: 400 bytes, cut whole within 255 bytes.
    std::string cluster = "e\u0301\u0323";
    std::string title;
    for (int i = 0; i < 90; ++i) title += cluster;
    std::string name = Exporter::fileName(base(title, 0), ExportFormat::pdf);
    EXPECT_LE(name.size(), 255u);
    // Stops here on a shorter name, as size() - 4 would wrap round and substr would throw.
    ASSERT_GE(name.size(), 4u);
    EXPECT_EQ(name.substr(name.size() - 4), ".pdf");
    std::string stem = name.substr(0, name.size() - 4);
    EXPECT_EQ(stem.size() % cluster.size(), 0u);
    // Beside ".pdf" 251 bytes remain, which hold 50 clusters of 5 bytes. The remainder check alone
    // would also accept a stem cut far too short.
    EXPECT_EQ(stem.size() / cluster.size(), (255 - 4) / cluster.size());

    // Emoji (4 bytes each): 80 characters is 320 bytes, more than fits.
    std::string faces;
    for (int i = 0; i < 100; ++i) faces += "\U0001F600";
    name = Exporter::fileName(base(faces, 0), ExportFormat::md);
    // Beside ".md" 252 bytes remain, exactly 63 emoji, so the name fills all 255 bytes.
    EXPECT_EQ(name, faces.substr(0, 4 * 63) + ".md");

    // One cluster longer than the whole limit leaves nothing usable.
    std::string huge = "a";
    for (int i = 0; i < 200; ++i) huge += "\u0301";
    EXPECT_EQ(Exporter::fileName(base(huge, 0), ExportFormat::txt), "Transcript.txt");
}

// Pins the order of the format list as well as the names. Reading a name is exact: other case or a
// trailing space is refused.
TEST(Exporter, FormatRawValues) {
    std::vector<std::string> raw;
    for (ExportFormat f : kAllExportFormats) {
        raw.emplace_back(rawValue(f));
        EXPECT_EQ(exportFormatFromText(rawValue(f)), f);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"txt", "md", "srt", "vtt", "rtf", "pdf"}));
    for (const char* bad : {"TXT", "Md", "", "doc", "pdf "}) EXPECT_FALSE(exportFormatFromText(bad)) << bad;
}

TEST(Exporter, HundredThousandSegments) {
    Transcript t = base("Big", 360000);
    // The blank text " \n " gives no cue but still adds a line break to plain text, which the
    // count below relies on.
    for (int i = 0; i < 100000; ++i)
        t.segments.push_back(seg(i * 3.6, i * 3.6 + 3, i % 10 == 0 ? " \n " : "s" + std::to_string(i),
                                 i % 2 ? std::optional(Speaker::me) : std::nullopt));
    std::string srt = Exporter::data(t, ExportFormat::srt);
    // Every tenth segment is blank and skipped: 90,000 cues, numbered without gaps.
    EXPECT_NE(srt.find("\n90000\n99:59:56,400 --> 99:59:59,400\nMe: s99999\n\n"), std::string::npos);
    EXPECT_EQ(srt.find("\n90001\n"), std::string::npos);
    std::string txt = Exporter::data(t, ExportFormat::txt);
    EXPECT_NE(txt.find("\n[99:59:56] Me: s99999\n"), std::string::npos);
    // One line end per segment, three from the heading (title, date, blank line) and one inside
    // each of the 10,000 blank segments.
    EXPECT_EQ(std::count(txt.begin(), txt.end(), '\n'), 100000 + 3 + 10000);
    for (ExportFormat f : {ExportFormat::md, ExportFormat::vtt, ExportFormat::rtf})
        EXPECT_NE(Exporter::data(t, f).find("s99999"), std::string::npos) << rawValue(f);
}

// The accents stay separate code points: composing e and its marks into one letter would change
// the bytes and fail here.
TEST(Exporter, RightToLeftAndCombiningTextPassUnchanged) {
    const std::string text = "\u05E9\u05DC\u05D5\u05DD e\u0301\u0323 \u0627\u0644\u0633\u0644\u0627\u0645";
    Transcript t = base(text, 1);
    t.segments = {seg(0, 1, text, Speaker::others)};
    EXPECT_NE(Exporter::data(t, ExportFormat::txt).find("[0:00] Others: " + text + "\n"), std::string::npos);
    EXPECT_NE(Exporter::data(t, ExportFormat::md).find("**Others:** " + text + "\n"), std::string::npos);
    EXPECT_NE(Exporter::data(t, ExportFormat::srt).find("Others: " + text + "\n"), std::string::npos);
    EXPECT_NE(Exporter::data(t, ExportFormat::vtt).find("<v Others>" + text + "\n"), std::string::npos);
    EXPECT_EQ(Exporter::fileName(t, ExportFormat::txt), text + ".txt");
}

// Subtitles read back by an independent parser.
class SubtitleParse : public ::testing::TestWithParam<ExportFormat> {};

TEST_P(SubtitleParse, FfmpegReadsEveryCue) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/quillora-subs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path dir = pattern;
    Transcript t = full();
    // The text holds its own "-->", which must not survive as such, or the count of timing lines
    // below would be too high.
    t.segments.push_back(seg(std::nan(""), -3, "odd <b> & {x} --> end", Speaker::me));
    t.segments.push_back(seg(3990, 3991, std::string("nul\0 and\x01 escape\x1B", 17)));
    t.segments.push_back(seg(4000, 4001, "\u05E9\u05DC\u05D5\u05DD e\u0301 \U0001F600"));
    std::string ext(rawValue(GetParam()));
    fs::path in = dir / ("out." + ext), out = dir / "back.srt";
    {
        // The block closes the file, so all of it is written out before ffmpeg opens it.
        std::ofstream f(in, std::ios::binary);
        f << Exporter::data(t, GetParam());
    }
    std::string cmd = "ffmpeg -nostdin -v error -i '" + in.string() + "' -f srt '" + out.string() + "' 2>&1";
    // Expectations rather than assertions from here on, so a failure still reaches the removal of
    // the folder.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream back(out);
    std::stringstream text;
    text << back.rdbuf();
    // Every cue survives: count the timing lines.
    std::size_t cues = 0;
    for (std::size_t pos = 0; (pos = text.str().find(" --> ", pos)) != std::string::npos; ++pos) ++cues;
    // Three cues from full() and the three added above.
    EXPECT_EQ(cues, 6u) << text.str();
    // The last cue, at 4000 s (1 h 6 min 40 s), comes after the one with control characters, so
    // reading did not stop there.
    EXPECT_NE(text.str().find("01:06:40,000 --> 01:06:41,000"), std::string::npos) << text.str();
    fs::remove_all(dir);
}

// Names each run by its format instead of a number. GoogleTest accepts only letters, digits and
// underscores in such names.
INSTANTIATE_TEST_SUITE_P(Formats, SubtitleParse, ::testing::Values(ExportFormat::srt, ExportFormat::vtt),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

}  // namespace
}  // namespace quillora
