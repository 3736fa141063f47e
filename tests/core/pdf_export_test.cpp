/*
 * Exports transcripts to PDF and judges the result by what poppler's command-line tools read back,
 * so pdfinfo and pdftotext must be on the path. Small builders make a Transcript, Exporter::pdf
 * turns it into bytes, and PdfFile stores these and runs a tool for each question asked of it.
 * Tests then search the returned text, or the word boxes where the position on the page matters.
 * Two tests call writePdf directly, to set a page limit or to pass a sink that fails.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/export_error.h"
#include "common/fixed_locale.h"
#include "core/exporter.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// The variable is there to make this call happen during static initialization, before main runs
// the tests. GoogleTest owns the environment and deletes it.
const auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::FixedLocale);

Segment seg(double start, std::string text, std::optional<Speaker> speaker = std::nullopt) {
    Segment s;
    s.start = start;
    s.end = start + 1;
    s.text = std::move(text);
    s.speaker = speaker;
    return s;
}

// The exit status is dropped and a pipe that cannot open gives an empty string, so a failing tool
// shows up as missing text. Commands end in 2>&1 to bring the tool's own message into the failure
// output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
    return out;
}

// Writes the PDF into a folder of its own and reads it with poppler's tools.
class PdfFile {
public:
    explicit PdfFile(const std::string& bytes) {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quillora-pdf-XXXXXX";
        if (mkdtemp(pattern)) dir_ = pattern;
        path_ = dir_ / "out.pdf";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before a tool opens the file.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~PdfFile() { fs::remove_all(dir_); }
    std::string info() const { return run("pdfinfo '" + path_.string() + "' 2>&1"); }
    // A first page of 0 means the whole document. Otherwise both ends are inclusive: 4990 and 5000
    // read eleven pages.
    std::string text(int first = 0, int last = 0) const {
        std::string range = first ? " -f " + std::to_string(first) + " -l " + std::to_string(last) : "";
        return run("pdftotext -enc UTF-8" + range + " '" + path_.string() + "' - 2>&1");
    }
    // The text inside the text rectangle, without the page numbers below it.
    std::string body() const {
        // Body text ends at 842 - 56 = 786 points from the top and the page number's baseline is
        // at 842 - 28 = 814, so a crop 800 high falls between them.
        return run("pdftotext -enc UTF-8 -x 0 -y 0 -W 595 -H 800 '" + path_.string() + "' - 2>&1");
    }
    std::string bbox(int page) const {
        // The -bbox output has one element per word, its coordinates measured from the top left
        // corner. The patterns below depend on the attribute order xMin, yMin, xMax, yMax.
        return run("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                   path_.string() + "' - 2>&1");
    }
    int pages() const {
        std::smatch m;
        std::string i = info();
        // Without a page count in the output the result is -1, so the callers' comparisons fail
        // instead of stoi throwing.
        return std::regex_search(i, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
    }

private:
    fs::path dir_, path_;
};

Transcript base(std::string title) {
    Transcript t;
    t.title = std::move(title);
    // This is January 2, 2024, 15:04 UTC, which the metadata test expects to read as 3:04.
    t.created = Date::fromUnix(1704207840);
    // 1 hour, 2 minutes and 5 seconds; the expected "1 h 02 min" drops the seconds.
    t.duration = 3725;
    return t;
}

// Segments start 5 seconds apart, and the odd ones have a speaker while the even ones have none.
// The number in each sentence lets a test tell which segments reached which page.
Transcript longTranscript(int segments) {
    Transcript t = base("Long meeting");
    for (int i = 0; i < segments; ++i)
        t.segments.push_back(seg(i * 5.0, "Sentence number " + std::to_string(i) + " says something worth keeping.",
                                 i % 2 ? std::optional(Speaker::me) : std::nullopt));
    return t;
}

TEST(PdfExport, EmptyTranscriptIsOneNumberedPageWithMetadata) {
    PdfFile pdf(Exporter::pdf(base("Budget: Q3 / \u00E9t\u00E9")));
    std::string info = pdf.info();
    // pdfinfo pads its labels to a fixed column, so the run of spaces is part of the match.
    EXPECT_NE(info.find("Title:           Budget: Q3 / \u00E9t\u00E9"), std::string::npos) << info;
    EXPECT_NE(info.find("Creator:         Quillora"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info;
    EXPECT_EQ(pdf.pages(), 1);
    std::string text = pdf.text();
    EXPECT_NE(text.find("Budget: Q3 / \u00E9t\u00E9"), std::string::npos) << text;
    EXPECT_NE(text.find("January 2, 2024 at 3:04"), std::string::npos) << text;
    EXPECT_NE(text.find("1 h 02 min"), std::string::npos) << text;
    // The line breaks pin this to the page number; a bare "1" would also match the duration.
    EXPECT_NE(text.find("\n1\n"), std::string::npos) << text;
}

TEST(PdfExport, ContentRunsInOrder) {
    struct Case {
        const char* name;
        std::optional<Summary> summary;
        std::vector<std::string> inOrder;
        // Headings that must not appear. Without key points or action items their headings go, and
        // without a summary the Transcript heading goes too.
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"full summary",
         Summary{"We agreed on the plan.", {"Budget approved", "Hiring paused"}, {"Send the minutes"}, Date{}},
         {"Summary", "We agreed on the plan.", "Key points", "\u2022", "Budget approved", "Hiring paused",
          "Action items", "\u2610", "Send the minutes", "Transcript", "[1:05]", "Others:", "Hello there", "[1:10]",
          "No speaker here"},
         {}},
        {"overview only", Summary{"Short.", {}, {}, Date{}},
         {"Summary", "Short.", "Transcript", "[1:05]", "Hello there"},
         {"Key points", "Action items"}},
        {"no summary", std::nullopt, {"1 h 02 min", "[1:05]", "Others:", "Hello there"},
         {"Summary", "Transcript"}},
    };
    for (const auto& c : cases) {
        Transcript t = base("Order");
        t.summary = c.summary;
        // 65.4 seconds is expected as [1:05] and 70 as [1:10]. The second segment has no speaker,
        // so its text has no label before it.
        t.segments = {seg(65.4, "Hello there", Speaker::others), seg(70, "No speaker here")};
        PdfFile pdf(Exporter::pdf(t));
        std::string text = pdf.text();
        // Each search starts behind the previous match, so a piece that appears too early is
        // reported as missing. A missing piece leaves the position alone, and the pieces after it
        // are still checked.
        std::size_t pos = 0;
        for (const auto& piece : c.inOrder) {
            std::size_t at = text.find(piece, pos);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << piece << " in\n" << text;
            if (at != std::string::npos) pos = at + piece.size();
        }
        for (const auto& piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << c.name << ": " << piece;
    }
}

TEST(PdfExport, LongTranscriptFlowsOverNumberedPages) {
    Transcript t = longTranscript(2000);
    PdfFile pdf(Exporter::pdf(t));
    int pages = pdf.pages();
    ASSERT_GT(pages, 12);
    // Every segment made it, in order, and the last page carries the last one.
    std::string all = pdf.text();
    std::size_t pos = 0;
    // Samples every 97th sentence. The space after the number keeps "number 97" from matching 970.
    for (int i = 0; i < 2000; i += 97) {
        std::size_t at = all.find("Sentence number " + std::to_string(i) + " ", pos);
        ASSERT_NE(at, std::string::npos) << i;
        pos = at;
    }
    EXPECT_NE(pdf.text(pages, pages).find("Sentence number 1999 "), std::string::npos);

    // Page 12: its number "12" starts 4 points left of the middle, its baseline 28 points above the foot.
    std::string box = pdf.bbox(12);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(box, m,
                                  std::regex("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" "
                                             "yMax=\"([0-9.]+)\">12</word>")))
        << box;
    // Half of the width of 595 is 297.5, and 4 less is 293.5.
    EXPECT_NEAR(std::stod(m[1]), 293.5, 0.6);
    double top = std::stod(m[2]), bottom = std::stod(m[3]);
    EXPECT_LT(top, 842 - 28);   // the digits stand above the baseline...
    EXPECT_GT(bottom, 842 - 28);  // ...and the descent reaches just below it
    EXPECT_LT(bottom, 842 - 24);
    // Body text stays inside the frame.
    const std::regex word("yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
    for (std::sregex_iterator it(box.begin(), box.end(), word), end; it != end; ++it) {
        // The page number stands below the frame, so the limits do not apply to it.
        if ((*it)[4] == "12") continue;
        // The frame leaves 56 points at the top and bottom and 50 at the right, which puts the
        // lowest edge at 786 and the right one at 545. Half a point of slack is allowed.
        EXPECT_GE(std::stod((*it)[1]), 56 - 0.5) << (*it)[4];
        EXPECT_LE(std::stod((*it)[3]), 842 - 56 + 0.5) << (*it)[4];
        EXPECT_LE(std::stod((*it)[2]), 595 - 50 + 0.5) << (*it)[4];
    }
}

TEST(PdfExport, PageLimitCutsTheRest) {
    Transcript t = longTranscript(400);
    std::string bytes;
    // The sink receives the file in chunks, and joined in call order they are the whole PDF.
    // Returning true lets the export go on; the last argument is the page limit, and the result is
    // the number of pages written.
    int pages = Exporter::detail::writePdf(
        t,
        [&](const unsigned char* b, std::size_t n) {
            bytes.append(reinterpret_cast<const char*>(b), n);
            return true;
        },
        3);
    EXPECT_EQ(pages, 3);
    PdfFile pdf(bytes);
    EXPECT_EQ(pdf.pages(), 3);
    std::string text = pdf.text();
    EXPECT_NE(text.find("Sentence number 0 "), std::string::npos);
    EXPECT_EQ(text.find("Sentence number 399 "), std::string::npos);
}

TEST(PdfExport, AtMostFiveThousandPages) {
    // Empty lines fill pages cheaply: 400,000 of them need far more than 5000 pages.
    Transcript t = base("Endless");
    t.segments = {seg(0, std::string(400000, '\n') + "beyond the limit")};
    PdfFile pdf(Exporter::pdf(t));
    EXPECT_EQ(pdf.pages(), Exporter::kPdfPageLimit);
    // The page holds nothing but empty lines, so the first text pdftotext gives for it is its page
    // number, at position 0.
    EXPECT_EQ(pdf.text(5000, 5000).find("5000"), 0u);
    EXPECT_EQ(pdf.text(4990, 5000).find("beyond the limit"), std::string::npos);
}

TEST(PdfExport, ParagraphLongerThanAPageIsSplit) {
    Transcript t = base("One long answer");
    std::string words;
    // The words come to 25,890 characters with no line break, so the layout has to split inside
    // one paragraph. Finding the last word on the last page shows that the tail survived the
    // splits.
    for (int i = 0; i < 3000; ++i) words += "word" + std::to_string(i) + " ";
    t.segments = {seg(0, words + "finale", Speaker::me)};
    PdfFile pdf(Exporter::pdf(t));
    EXPECT_GT(pdf.pages(), 2);
    EXPECT_NE(pdf.text(pdf.pages(), pdf.pages()).find("finale"), std::string::npos);
}

// The text as pdftotext gives it back, without white space and the marks it adds for direction.
std::string withoutSpace(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // pdftotext ends each page with a form feed. Dropping it lets a paragraph that crosses
        // pages be compared as one run.
        if (c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r') continue;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            ++i;  // no-break space
            continue;
        }
        // U+202A to U+202E are the bytes E2 80 followed by AA to AE. Adding 2 here and 1 in the
        // loop header passes all three.
        if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 2]) >= 0xAA && static_cast<unsigned char>(text[i + 2]) <= 0xAE) {
            i += 2;  // the direction marks pdftotext puts around right-to-left text
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Very long paragraphs are laid out in pieces; every character reaches the page, in order.
struct LongStretch {
    const char* name;
    std::string title;
    // Left empty when the title is the long part; the transcript then has no segments.
    std::string text;
};

// GoogleTest finds this function by the argument's type. Without it a failure would show the
// parameter as a dump of the object's bytes.
void PrintTo(const LongStretch& c, std::ostream* os) { *os << c.name; }

class LongStretches : public ::testing::TestWithParam<LongStretch> {};

TEST_P(LongStretches, KeepEveryCharacter) {
    const LongStretch& c = GetParam();
    Transcript t = base(c.title);
    if (!c.text.empty()) t.segments = {seg(0, c.text + " end", Speaker::me)};
    PdfFile pdf(Exporter::pdf(t));
    ASSERT_GT(pdf.pages(), 0);
    // The page numbers are cropped away because they would land in the middle of a paragraph that
    // runs over several pages.
    std::string shown = withoutSpace(pdf.body());
    EXPECT_EQ(shown.find(withoutSpace(c.title)), 0u) << "the title, " << shown.size() << " bytes shown";
    if (c.text.empty()) return;
    // The segment closes the text: all of it, after its speaker.
    std::string expected = "Me:" + withoutSpace(c.text + " end");
    // Both sides are lengths, so a failure does not print hundreds of kilobytes. If the expected
    // text is found at 70 of 100 bytes, the left side is 30, which is right only if it closes the
    // document. If it is not found, min turns npos into the full size and the left side is 0.
    EXPECT_EQ(shown.size() - std::min(shown.size(), shown.rfind(expected)), expected.size())
        << shown.size() << " bytes shown for " << expected.size();
}

// Each case offers the layout other places to break: spaces, none at all, a single letter under
// 20,000 marks, clusters without spaces, or long words between changes of direction. The names
// become part of the test names, where GoogleTest does not allow spaces.
INSTANTIATE_TEST_SUITE_P(
    PdfExport, LongStretches,
    ::testing::Values(
        LongStretch{"Words", "Words", repeat("word ", 80000)},
        LongStretch{"UnbrokenRun", "Run", std::string(150000, 'x')},
        LongStretch{"UnbrokenTitle", std::string(60000, 't'), ""},
        LongStretch{"ThousandsOfMarksOnOneLetter", "Marks", "e" + repeat("\u0301", 20000)},
        LongStretch{"ClustersWithoutWhiteSpace", "Clusters", repeat("e\u0301\u0323", 30000)},
        LongStretch{"RightToLeftWithLongWords", "Mixed",
                    repeat("\u05E9\u05DC\u05D5\u05DD" + std::string(3000, 'y') + " \u00E9t\u00E9 ", 40)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PdfExport, OddTextIsLaidOut) {
    // The explicit length of 13 keeps the NUL and the x behind it; from a plain literal the string
    // would end before the NUL. The byte FF can never occur in UTF-8.
    Transcript t = base(std::string("Bad \xFF title\0x", 13));
    t.segments = {seg(0, "\u05E9\u05DC\u05D5\u05DD \u0627\u0644\u0633\u0644\u0627\u0645", Speaker::others),
                  seg(1, "e\u0301\u0323 \U0001F600 {} <x> & -->"), seg(2, std::string("nul\0inside\xC3", 12)),
                  seg(3, "   \n\n\t"), seg(4, std::string(5000, 'x'))};
    PdfFile pdf(Exporter::pdf(t));
    EXPECT_GE(pdf.pages(), 1);
    std::string text = pdf.text();
    EXPECT_NE(text.find("\u05E9\u05DC\u05D5\u05DD"), std::string::npos) << text;
    EXPECT_NE(text.find("{} <x> & -->"), std::string::npos) << text;
    // The stray byte and the NUL each come back as U+FFFD.
    EXPECT_NE(pdf.info().find("Title:           Bad \uFFFD title\uFFFDx"), std::string::npos) << pdf.info();
}

// Where a word's box starts on page 1, from the top; -1 when it is not there.
double wordTop(const PdfFile& pdf, const std::string& word) {
    std::string box = pdf.bbox(1);
    std::smatch m;
    // The word goes into the pattern unescaped, so it must hold no characters special to a regular
    // expression.
    return std::regex_search(box, m, std::regex("yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" yMax=\"[0-9.]+\">" + word + "</word>"))
               ? std::stod(m[1])
               : -1;
}

TEST(PdfExport, EveryLineBreakFormIsOneBreak) {
    // A break in a segment, the title or the summary moves what follows down by one line, whatever
    // its form: text pasted from elsewhere often breaks with CR LF or a lone CR.
    auto positions = [](const std::string& brk) {
        Transcript t = base("Heading" + brk + "Subtitle");
        t.summary = Summary{"Overview" + brk + "Continued", {}, {}, Date{}};
        t.segments = {seg(0, "Alpha" + brk + "Beta"), seg(5, "Gamma")};
        PdfFile pdf(Exporter::pdf(t));
        return std::vector<double>{wordTop(pdf, "Subtitle"), wordTop(pdf, "Continued"), wordTop(pdf, "Beta"),
                                   wordTop(pdf, "Gamma")};
    };
    const std::vector<double> lineFeed = positions("\n");
    // A word that is not found gives -1 for each break form, and two such values would compare as
    // equal, so the reference positions must be real.
    for (double top : lineFeed) ASSERT_GT(top, 0);
    // Counting CR LF as two breaks would push the words down by a further line, far beyond the
    // tolerance. In the message, brk[1] is the closing NUL for a lone CR, which tells the two
    // forms apart.
    for (const char* brk : {"\r\n", "\r"}) {
        std::vector<double> other = positions(brk);
        for (std::size_t i = 0; i < lineFeed.size(); ++i)
            EXPECT_NEAR(other[i], lineFeed[i], 0.5) << "break " << (brk[1] ? "CR LF" : "CR") << ", word " << i;
    }
}

TEST(PdfExport, UnwritablePdfIsAnError) {
    Transcript t = longTranscript(50);
    auto refuse = [](const unsigned char*, std::size_t) { return false; };
    EXPECT_THROW(Exporter::detail::writePdf(t, refuse), ExportError);
    // A foreign exception raised inside the sink has to leave writePdf as an ExportError; a
    // bad_alloc would pass the catch below and fail the test.
    auto thrower = [](const unsigned char*, std::size_t) -> bool { throw std::bad_alloc(); };
    try {
        Exporter::detail::writePdf(t, thrower);
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        // With a start position of 0, rfind looks at the beginning alone, so this tests the prefix
        // and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("The PDF could not be made", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace quillora
