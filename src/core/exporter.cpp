/*
 * Writes a transcript as the bytes of a text, Markdown, subtitle or RTF file and derives a name to
 * save it under. `data` picks the writer for the format and leaves PDF to `pdf`. Each writer
 * builds one string from front to back, escaping transcript text with its format's own rules
 * before joining it to markup, because escaping afterwards would damage the markup. The two
 * subtitle writers share `cueText` and `cueTimes`, so they skip the same segments and show the
 * same times. No state is kept between calls.
 */
#include "core/exporter.h"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cmath>
#include <memory>

#include "core/time_format.h"
#include "core/utf8_trim.h"

namespace quillora::Exporter {

namespace {

constexpr std::string_view kMiddleDot = " \u00B7 ";
constexpr std::string_view kArrow = "\u2192";

// Copies into a new string in one pass, so text just inserted is not searched again. `from` must
// not be empty, or the search position would never advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    if (s.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    out.append(s, pos);
    s = std::move(out);
}

// The root locale keeps the result independent of the user's language; Turkish rules would give
// the "i" in "Action items" a dotted capital.
std::string upper(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string dateLine(const Transcript& t) {
    return dateText(t.created) + std::string(kMiddleDot) + TimeFormat::duration(t.duration);
}

bool isLineBreak(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab needs its own test because Unicode classes it as a control character, not a space separator.
// Ill-formed UTF-8 reaches here as a negative value, which must not go to `u_charType`.
bool isHorizontalSpace(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

// Cue timing made safe: finite, not negative, at least 0.2 s long.
std::pair<double, double> cueTimes(const Segment& seg) {
    double start = std::isfinite(seg.start) ? seg.start : 0;
    if (start < 0) start = 0;
    double end = std::isfinite(seg.end) ? seg.end : start;
    // Measured from the corrected start, so an end that is missing or too early is moved as well:
    // 5 to 5.1 becomes 5 to 5.2, and -3 to -1 becomes 0 to 0.2.
    if (!(end > start + 0.2)) end = start + 0.2;
    return {start, end};
}

std::string speakerPrefix(const Segment& seg) {
    if (!seg.speaker) return {};
    return std::string(label(*seg.speaker)) + ": ";
}

}  // namespace

std::string dateText(Date created) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort, icu::Locale::getDefault()));
    // With no formatter the date is empty, and `dateLine` then shows just the separator and the
    // duration.
    if (!format) return {};
    icu::UnicodeString text;
    format->format(created.icuMillis(), text, status);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// `heading` styles the three titles, while overview and items are copied as they are. Each block
// ends with an empty line, and an empty list leaves out its title too. With `upper` and "- ", key
// points a and b give KEY POINTS, - a and - b on three lines.
std::string summaryText(const Summary& summary, const std::function<std::string(std::string_view)>& heading,
                        std::string_view bullet) {
    std::string out = heading("Summary") + "\n" + summary.overview + "\n\n";
    auto list = [&](std::string_view title, const std::vector<std::string>& items) {
        if (items.empty()) return;
        out += heading(title);
        out += '\n';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += '\n';
            out += bullet;
            out += items[i];
        }
        out += "\n\n";
    };
    list("Key points", summary.keyPoints);
    list("Action items", summary.actionItems);
    return out;
}

std::string plainText(const Transcript& t, bool timestamps) {
    std::string out = t.title + "\n" + dateLine(t) + "\n\n";
    // The summary already ends with an empty line; the extra line feed makes a second one before
    // the first segment.
    if (t.summary) out += summaryText(*t.summary, upper, "- ") + "\n";
    for (std::size_t i = 0; i < t.segments.size(); ++i) {
        const auto& seg = t.segments[i];
        if (i) out += '\n';
        if (timestamps) out += "[" + TimeFormat::clock(seg.start) + "] ";
        out += speakerPrefix(seg);
        out += seg.text;
    }
    out += '\n';
    return out;
}

// Working byte by byte is enough for UTF-8, since the bytes of a multi-byte character are all
// above the ASCII range and match no case. The backslash is escaped too, or one in the text would
// join with the character after it.
std::string markdownEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\\': case '*': case '_': case '`': case '[': case ']': case '#': case '<': case '>':
                out += '\\';
                break;
            default: break;
        }
        out += c;
    }
    return out;
}

std::string markdown(const Transcript& t) {
    std::string out = "# " + markdownEscape(t.title) + "\n\n";
    out += "*" + dateLine(t) + "*\n\n";
    if (t.summary) {
        const Summary& s = *t.summary;
        out += "## Summary\n\n" + markdownEscape(s.overview) + "\n\n";
        auto list = [&](std::string_view heading, std::string_view bullet, const std::vector<std::string>& items) {
            if (items.empty()) return;
            out += heading;
            out += "\n\n";
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += '\n';
                // The bullet goes in unescaped, because "- [ ] " must keep its brackets to be read
                // as an open task.
                out += bullet;
                out += markdownEscape(items[i]);
            }
            out += "\n\n";
        };
        list("### Key points", "- ", s.keyPoints);
        list("### Action items", "- [ ] ", s.actionItems);
    }
    out += "## Transcript\n\n";
    for (std::size_t i = 0; i < t.segments.size(); ++i) {
        const auto& seg = t.segments[i];
        // Markdown joins adjacent lines into one paragraph, so segments need an empty line between
        // them.
        if (i) out += "\n\n";
        out += "**[" + TimeFormat::clock(seg.start) + "]** ";
        if (seg.speaker) out += "**" + std::string(label(*seg.speaker)) + ":** ";
        out += markdownEscape(seg.text);
    }
    out += '\n';
    return out;
}

// Trims each line and drops the empty ones, because an empty line ends a cue in both subtitle
// formats. "Hi ", two CR LF pairs and "  there" come out as "Hi" and "there" on two lines. Text
// with nothing but space gives an empty string, which makes the writers skip the segment.
std::string cueText(std::string_view raw) {
    // A NUL or other control character makes subtitle readers drop the cue and those after it.
    const std::string cleaned = replaceControls(raw);
    const std::string_view text = cleaned;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    int32_t i = 0;
    // The bound includes `length` so that the last line, which has no break after it, is handled
    // like the others. Its `next` stays at length + 1 and ends the loop, also for empty text.
    while (i <= length) {
        // One line: [lineStart, lineEnd), then trim horizontal space from both ends.
        int32_t lineStart = i, lineEnd = length, next = length + 1;
        while (i < length) {
            int32_t at = i;
            UChar32 c;
            U8_NEXT(s, i, length, c);
            if (isLineBreak(c)) {
                lineEnd = at;
                next = i;
                break;
            }
        }
        auto line = trimUtf8(text.substr(static_cast<std::size_t>(lineStart),
                                         static_cast<std::size_t>(lineEnd - lineStart)),
                             isHorizontalSpace);
        if (!line.empty()) {
            if (!out.empty()) out += '\n';
            out.append(line);
        }
        i = next;
    }
    return out;
}

// The widths are minimums: fields 1, 2, 3 and 45 give 01:02:03,045, while 100 hours takes three
// digits. SRT puts a comma before the milliseconds where WebVTT has a dot.
std::string srtStamp(double seconds) {
    auto h = TimeFormat::hmsm(seconds);
    return fmt::format("{:02}:{:02}:{:02},{:03}", h.hours, h.minutes, h.seconds, h.millis);
}

std::string vttStamp(double seconds) {
    auto h = TimeFormat::hmsm(seconds);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", h.hours, h.minutes, h.seconds, h.millis);
}

std::string srt(const std::vector<Segment>& segments) {
    std::string out;
    long long number = 0;
    for (const auto& seg : segments) {
        std::string cue = cueText(seg.text);
        if (cue.empty()) continue;
        // Counted after the skip so that the numbers have no gaps: if the second of three segments
        // is blank, the third becomes cue 2.
        ++number;
        auto [start, end] = cueTimes(seg);
        // The arrow separates the two times of a cue, so spoken text must not contain it. "--->"
        // becomes a hyphen and the arrow character.
        replaceAll(cue, "-->", kArrow);
        out += fmt::format("{}\n{} --> {}\n", number, srtStamp(start), srtStamp(end));
        out += speakerPrefix(seg);
        out += cue;
        out += "\n\n";
    }
    return out;
}

std::string vtt(const std::vector<Segment>& segments) {
    std::string out = "WEBVTT\n\n";
    for (const auto& seg : segments) {
        std::string cue = cueText(seg.text);
        if (cue.empty()) continue;
        auto [start, end] = cueTimes(seg);
        // The order matters. Escaping ">" first would hide the "-->" from this replacement, and
        // escaping "&" last would escape the entities just written, turning "<" into "&amp;lt;".
        replaceAll(cue, "-->", kArrow);
        replaceAll(cue, "&", "&amp;");
        replaceAll(cue, "<", "&lt;");
        replaceAll(cue, ">", "&gt;");
        out += vttStamp(start) + " --> " + vttStamp(end) + "\n";
        // Added after the escaping so that its brackets stay a tag. WebVTT lets the closing tag be
        // left out when the voice covers the whole cue.
        if (seg.speaker) out += "<v " + std::string(label(*seg.speaker)) + ">";
        out += cue;
        out += "\n\n";
    }
    return out;
}

std::string rtfEscape(std::string_view text) {
    icu::UnicodeString units =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    out.reserve(static_cast<std::size_t>(units.length()) + 16);
    for (int32_t i = 0; i < units.length(); ++i) {
        char16_t u = units.charAt(i);
        // The space ends the control word and is swallowed by the reader; without it, a following
        // letter would become part of the word. A carriage return is dropped below, so CR LF gives
        // a single \line.
        if (u == '\t') out += "\\tab ";
        else if (u == '\n') out += "\\line ";
        else if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u >= 32 && u <= 126) out += static_cast<char>(u);
        else if (u < 32) continue;
        else out += fmt::format("\\u{}?", static_cast<int16_t>(u));
    }
    return out;
}

std::string rtf(const Transcript& t) {
    // The lone semicolon opening the colour table is entry 0, the automatic colour, so \cf1 is
    // black and \cf2 to \cf4 are the three colours after it.
    std::string out =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}}{\\colortbl;\\red0\\green0\\blue0;"
        "\\red91\\green61\\blue245;\\red0\\green128\\blue128;\\red214\\green96\\blue0;}\n";
    // \fs counts half points: 22 is 11 pt body text and 36 an 18 pt title. The braces confine bold
    // and size to the title.
    out += "\\f0\\fs22\\cf1 {\\b\\fs36 " + rtfEscape(t.title) + "}\\par\n";
    out += "{\\cf2 " + rtfEscape(dateLine(t)) + "}\\par\\par\n";
    if (t.summary) {
        const Summary& s = *t.summary;
        out += "{\\b\\fs28 Summary}\\par " + rtfEscape(s.overview) + "\\par\\par\n";
        auto list = [&](std::string_view heading, const std::vector<std::string>& items) {
            if (items.empty()) return;
            out += "{\\b ";
            out += heading;
            out += "}\\par ";
            for (const auto& item : items) out += "\\bullet " + rtfEscape(item) + "\\par ";
            out += "\\par\n";
        };
        list("Key points", s.keyPoints);
        list("Action items", s.actionItems);
    }
    for (const auto& seg : t.segments) {
        out += "{\\cf2 [" + TimeFormat::clock(seg.start) + "]} ";
        if (seg.speaker) {
            out += *seg.speaker == Speaker::me ? "{\\b\\cf3 " : "{\\b\\cf4 ";
            out += label(*seg.speaker);
            out += ":} ";
        }
        out += rtfEscape(seg.text) + "\\par\n";
    }
    out += "}";
    return out;
}

// Unwanted characters become spaces, so "A/B" stays two words; then outer white space and leading
// dots go, since a leading dot hides a file on Linux. " .plan: x" gives "plan  x", and a title of
// dots alone falls back to "Transcript".
std::string fileName(const Transcript& t, ExportFormat format) {
    constexpr int32_t kMaxCharacters = 80;
    constexpr std::size_t kMaxBytes = 255;  // Linux's limit for one file name
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(t.title.data(), static_cast<int32_t>(t.title.size())));
    icu::UnicodeString name;
    for (int32_t i = 0; i < in.length();) {
        UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        switch (c) {
            case '/': case '\\': case ':': case '?': case '%': case '*': case '|': case '"': case '<': case '>':
                c = ' ';
                break;
            default:
                // Line feed, carriage return and tab, and every other control character (DEL included).
                if (u_charType(c) == U_CONTROL_CHAR) c = ' ';
        }
        name.append(c);
    }
    int32_t a = 0, b = name.length();
    while (a < b && u_isUWhiteSpace(name.char32At(a))) a += U16_LENGTH(name.char32At(a));
    while (b > a && u_isUWhiteSpace(name.char32At(b - 1))) b -= U16_LENGTH(name.char32At(b - 1));
    while (a < b && name.charAt(a) == '.') ++a;
    name = icu::UnicodeString(name, a, b - a);
    if (name.isEmpty()) name = u"Transcript";

    std::string extension = "." + std::string(rawValue(format));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string out;
    if (U_SUCCESS(status) && graphemes) {
        graphemes->setText(name);
        int32_t count = 0, end = 0;
        std::size_t bytes = 0;
        for (int32_t prev = graphemes->first(), next = graphemes->next(); next != icu::BreakIterator::DONE;
             prev = next, next = graphemes->next()) {
            std::string piece;
            icu::UnicodeString(name, prev, next - prev).toUTF8String(piece);
            // Cuts between whole grapheme clusters, so an accent or joined emoji is not split.
            // Either limit can stop it: with ".txt", 80 three-byte characters fit in 244 bytes,
            // but four-byte ones stop at 62, as a 63rd would make 256.
            if (count == kMaxCharacters || bytes + piece.size() + extension.size() > kMaxBytes) break;
            bytes += piece.size();
            ++count;
            end = next;
        }
        // The iterator reads `name` in place, so the cut has to wait until the loop is over.
        name.truncate(end);
    }
    // A single character cluster too long for the byte limit leaves nothing of the title.
    if (name.isEmpty()) name = u"Transcript";
    name.toUTF8String(out);
    return out + extension;
}

std::string data(const Transcript& t, ExportFormat format) {
    switch (format) {
        case ExportFormat::txt: return plainText(t, true);
        case ExportFormat::md: return markdown(t);
        // Subtitles receive the segments alone; title, date and summary have no place in them.
        case ExportFormat::srt: return srt(t.segments);
        case ExportFormat::vtt: return vtt(t.segments);
        case ExportFormat::rtf: return rtf(t);
        case ExportFormat::pdf: return pdf(t);
    }
    // Reached only by a value that is none of the enumerators. Without a default case, compilers
    // can warn when a new format is not handled.
    return {};
}

}  // namespace quillora::Exporter
