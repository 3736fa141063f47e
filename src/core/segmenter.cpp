/*
 * Turns timed words into sentence-like segments, and helps with timed lists: it spreads a text
 * over a time span, shifts segments, merges two tracks and finds the segment for a moment.
 * `sentences` gathers words into a raw text, closes it at a pause, a sentence end or a size limit,
 * and has `clean` settle the white space. Characters are grapheme clusters, stepped through by a
 * Cursor on ICU's iterator, while simple ASCII takes shorter paths. The iterator belongs to the
 * thread, so one Cursor must be finished with before the next is made.
 */
#include "core/segmenter.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace quillora::Segmenter {
namespace {

constexpr double kMaxGap = 1.5;           // a longer pause starts a new segment
constexpr std::size_t kMaxLength = 279;   // characters; more than this closes a segment
constexpr double kSoftSpan = 14.0;        // from here a soft break closes a segment
constexpr double kHardSpan = 21.0;        // from here any word closes a segment

constexpr std::size_t npos = std::string_view::npos;

// Steps over the user-perceived characters of a UTF-8 text. One break iterator per thread:
// making one costs far more than a segmenting pass over a sentence.
// Only one cursor may be in use per thread at a time.
class Cursor {
public:
    // Keeps only a view, so the text must outlive the cursor. When ICU gives no iterator or cannot
    // open the text, useICU_ stays false and the cursor steps by code point instead.
    explicit Cursor(std::string_view text) : text_(text), state_(state()) {
        if (!state_.iter) return;
        UErrorCode status = U_ZERO_ERROR;
        // An empty view may carry a null pointer, so ICU is given an empty literal in its place.
        const char* data = text.empty() ? "" : text.data();
        // Passing the UText of the previous cursor lets ICU reuse it instead of allocating one for
        // each text.
        state_.text = utext_openUTF8(state_.text, data, static_cast<int64_t>(text.size()), &status);
        if (U_SUCCESS(status)) state_.iter->setText(state_.text, status);
        useICU_ = U_SUCCESS(status);
    }

    std::size_t first() {
        if (useICU_) return toIndex(state_.iter->first());
        pos_ = 0;
        return 0;
    }
    std::size_t next() {
        if (useICU_) return toIndex(state_.iter->next());
        if (pos_ >= text_.size()) return npos;
        UChar32 c;
        int32_t i = static_cast<int32_t>(pos_);
        U8_NEXT(text_.data(), i, static_cast<int32_t>(text_.size()), c);
        (void)c;
        return pos_ = static_cast<std::size_t>(i);
    }
    std::size_t last() {
        if (useICU_) return toIndex(state_.iter->last());
        return pos_ = text_.size();
    }
    std::size_t previous() {
        if (useICU_) return toIndex(state_.iter->previous());
        if (pos_ == 0) return npos;
        UChar32 c;
        int32_t i = static_cast<int32_t>(pos_);
        U8_PREV(text_.data(), 0, i, c);
        (void)c;
        return pos_ = static_cast<std::size_t>(i);
    }

private:
    struct State {
        std::unique_ptr<icu::BreakIterator> iter;
        UText* text = nullptr;
        State() {
            UErrorCode status = U_ZERO_ERROR;
            iter.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) iter.reset();
        }
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() { utext_close(text); }
    };
    static State& state() {
        thread_local State s;
        return s;
    }
    // Maps ICU's end marker to npos, so callers end their loops the same way with or without ICU.
    static std::size_t toIndex(int32_t b) { return b == icu::BreakIterator::DONE ? npos : static_cast<std::size_t>(b); }

    std::string_view text_;
    State& state_;
    bool useICU_ = false;
    std::size_t pos_ = 0;
};

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// ASCII without carriage returns: every byte is a character of its own (only CR LF joins in ASCII,
// and every mark that could join an ASCII character lies outside it). Recognisers mostly write
// such text, so this skips the break iterator for it.
bool isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return isAscii(c) && c != '\r'; });
}

std::string_view firstCharacter(std::string_view text) {
    if (text.empty()) return text;
    // The second byte matters because a combining mark may follow an ASCII letter: e and U+0301
    // form one character, and the cursor must find its end.
    if (isAscii(text[0]) && (text.size() == 1 || (isAscii(text[1]) && !(text[0] == '\r' && text[1] == '\n')))) {
        return text.substr(0, 1);
    }
    Cursor c(text);
    c.first();
    std::size_t end = c.next();
    return text.substr(0, end == npos ? text.size() : end);
}

// Start of the last character of a non-empty text.
std::size_t lastCharacterStart(std::string_view text) {
    const std::size_t n = text.size();
    // The byte before must be ASCII too, since some characters outside ASCII join to the one that
    // follows them.
    if (isAscii(text[n - 1]) && (n == 1 || (isAscii(text[n - 2]) && !(text[n - 2] == '\r' && text[n - 1] == '\n')))) {
        return n - 1;
    }
    Cursor c(text);
    c.last();
    std::size_t start = c.previous();
    return start == npos ? 0 : start;
}

std::size_t countCharacters(std::string_view text) {
    if (text.empty()) return 0;
    if (isPlainAscii(text)) return text.size();
    Cursor c(text);
    c.first();
    std::size_t n = 0;
    while (c.next() != npos) ++n;
    return n;
}

// The tab is named because Unicode classes it as a control character, not a space separator. Line
// breaks do not count here; isWhitespaceOrNewline adds them.
bool isWhitespace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool isWhitespaceOrNewline(UChar32 c) {
    if (isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    auto type = u_charType(c);
    return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The text without trailing code points for which `pred` holds.
template <class Pred>
std::string_view trimEnd(std::string_view text, Pred pred) {
    int32_t end = static_cast<int32_t>(text.size());
    while (end > 0) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(text.data(), 0, i, c);
        // Ill-formed bytes give a negative value and end the trimming, so they stay in the text.
        // `end` moves only after the character before it has passed.
        if (c < 0 || !pred(c)) break;
        end = i;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

template <class Pred>
std::string_view trimStart(std::string_view text, Pred pred) {
    int32_t start = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (start < length) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0 || !pred(c)) break;
        start = i;
    }
    return text.substr(static_cast<std::size_t>(start));
}

// Compares the whole cluster, so a space that carries a combining mark is text and is kept.
bool isClean(std::string_view character) { return character == " " || character == "\n" || character == "\t"; }

const CharacterSet& closingMarks() {
    static const CharacterSet set(U"\"'\u201D\u2019)]\u00BB");
    return set;
}

const icu::Normalizer2* nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

// Set members and tested characters both come through here, so if normalising fails they are still
// compared in the same form.
std::u16string decompose(std::string_view utf8) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (const auto* n = nfd()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString d = n->normalize(s, status);
        if (U_SUCCESS(status)) s = d;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<std::size_t>(s.length()));
}

}  // namespace

CharacterSet::CharacterSet(std::u32string_view members) {
    for (char32_t c : members) {
        std::string utf8;
        icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(utf8);
        decomposed_.push_back(decompose(utf8));
        members_.push_back(std::move(utf8));
    }
}

// First compares bytes, then canonical forms, so a character with another code point but the same
// meaning is found as well: U+037E, the Greek question mark, decomposes to ";" and so counts as a
// soft break.
bool CharacterSet::contains(std::string_view character) const {
    if (character.empty()) return false;
    for (const auto& m : members_) {
        if (m == character) return true;
    }
    // ASCII is its own canonical form and no member is more than one code point.
    if (std::all_of(character.begin(), character.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return false;
    }
    auto d = decompose(character);
    return std::find(decomposed_.begin(), decomposed_.end(), d) != decomposed_.end();
}

const CharacterSet& sentenceEnders() {
    static const CharacterSet set(U".?!\u3002\uFF1F\uFF01\u2026\u061F\u0964");
    return set;
}

const CharacterSet& softBreaks() {
    static const CharacterSet set(U",;:\uFF0C\u3001\uFF1B");
    return set;
}

// Strips white space at both ends, then closing quotes and brackets one at a time, and judges what
// is left. `Done.")` loses the bracket and the quote and ends in a full stop, so it holds; a text
// of closing marks alone does not.
bool endsSentence(std::string_view text) {
    std::string_view t = trimStart(trimEnd(text, isWhitespaceOrNewline), isWhitespaceOrNewline);
    while (!t.empty()) {
        std::size_t start = lastCharacterStart(t);
        if (!closingMarks().contains(t.substr(start))) break;
        t = t.substr(0, start);
    }
    if (t.empty()) return false;
    return sentenceEnders().contains(t.substr(lastCharacterStart(t)));
}

std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (isPlainAscii(text)) {
        bool pending = false;
        for (char ch : text) {
            if (ch == ' ' || ch == '\n' || ch == '\t') {
                // White space is only noted here and written when another character follows, which
                // drops it at the end. The test for empty output drops it at the start: " a \n b "
                // becomes "a b".
                pending = !out.empty();
                continue;
            }
            if (pending) out.push_back(' ');
            pending = false;
            out.push_back(ch);
        }
        return out;
    }
    Cursor c(text);
    std::size_t begin = c.first();
    bool pendingSpace = false;
    for (std::size_t end = c.next(); end != npos; begin = end, end = c.next()) {
        std::string_view ch = text.substr(begin, end - begin);
        if (isClean(ch)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.append(ch);
    }
    return out;
}

// Adds words to the open segment and tests after each whether to close it. Words need to come in
// time order, since the pause and the span are measured from the words before.
std::vector<Segment> sentences(const std::vector<TimedWord>& words, std::optional<Speaker> speaker) {
    std::vector<Segment> result;
    std::string raw;
    double start = 0;
    double end = 0;
    bool open = false;
    // Length of `raw` in characters, kept as words arrive so a long segment is not recounted
    // on every word; only the last character can merge with the next word's text.
    std::size_t length = 0;
    std::size_t lastStart = 0;

    // Harmless when no segment is open: `raw` is then empty, cleans to nothing and adds no
    // segment. The call after the loop relies on this.
    auto flush = [&] {
        std::string text = clean(raw);
        if (!text.empty()) {
            Segment segment;
            segment.start = start;
            segment.end = std::max(end, start);
            segment.text = std::move(text);
            segment.speaker = speaker;
            result.push_back(std::move(segment));
        }
        raw.clear();
        length = 0;
        lastStart = 0;
        open = false;
    };

    auto append = [&](const std::string& text) {
        if (text.empty()) return;
        // When the tail is a single ASCII byte other than CR and plain ASCII follows, nothing can
        // merge, so the count grows by the number of bytes.
        const bool simpleTail = raw.empty() || (lastStart + 1 == raw.size() && isAscii(raw.back()) && raw.back() != '\r');
        if (simpleTail && isPlainAscii(text)) {
            raw += text;
            length += text.size();
            lastStart = raw.size() - 1;
            return;
        }
        std::size_t from = raw.empty() ? 0 : lastStart;
        // The last character is taken out of the count and counted again with the new text. With
        // "cafe" (length 4, lastStart 3) and an arriving U+0301, 3 are kept and the tail "é"
        // counts 1, so the length stays 4.
        std::size_t kept = raw.empty() ? 0 : length - 1;
        raw += text;
        std::string_view tail = std::string_view(raw).substr(from);
        Cursor c(tail);
        std::size_t b = c.first();
        std::size_t n = 0;
        for (std::size_t next = c.next(); next != npos; b = next, next = c.next()) {
            ++n;
            lastStart = from + b;
        }
        length = kept + n;
    };

    for (std::size_t i = 0; i < words.size(); ++i) {
        const TimedWord& word = words[i];
        // Measured from the latest end seen so far: after an end at 4.0, a word at 5.5 still
        // joins, and one at 5.6 starts a new segment.
        if (open && word.start - end > kMaxGap) flush();
        if (!open) {
            // A blank word does not open a segment, so the start time comes from the first word
            // with visible text.
            if (clean(word.text).empty()) continue;
            open = true;
            start = word.start;
            end = word.end;
        }
        append(word.text);
        // A word that ends before an earlier one must not pull the end back, or the next pause
        // would look longer than it is.
        end = std::max(end, word.end);

        // Punctuation that arrives as a word of its own belongs to this segment, whatever its size.
        if (i + 1 < words.size() && !words[i + 1].text.empty()) {
            std::string_view next = firstCharacter(words[i + 1].text);
            // Puts off all the closing tests below until the punctuation has been added. A long
            // pause before it still parts the two, because the gap test comes first in the next
            // round.
            if (sentenceEnders().contains(next) || softBreaks().contains(next)) continue;
        }
        const double span = end - start;
        if (endsSentence(raw) || length > kMaxLength || span >= kHardSpan) {
            flush();
        } else if (span >= kSoftSpan) {
            // From 14 up to 21 seconds, a segment closes only at a comma or the like. Words may
            // carry trailing spaces, which would hide that mark.
            std::string_view trimmed = trimEnd(raw, isWhitespace);
            if (!trimmed.empty() && softBreaks().contains(trimmed.substr(lastCharacterStart(trimmed)))) flush();
        }
    }
    flush();
    return result;
}

std::vector<TimedWord> splitByText(std::string_view text, double start, double end) {
    std::vector<std::string> pieces;
    std::string piece;
    {
        // The block ends this cursor before countCharacters makes its own on the same thread.
        Cursor c(text);
        std::size_t begin = c.first();
        for (std::size_t stop = c.next(); stop != npos; begin = stop, stop = c.next()) {
            std::string_view ch = text.substr(begin, stop - begin);
            piece.append(ch);
            if (sentenceEnders().contains(ch)) {
                pieces.push_back(std::move(piece));
                piece.clear();
            }
        }
    }
    if (!trimStart(piece, isWhitespace).empty()) {
        pieces.push_back(std::move(piece));
    } else if (!piece.empty() && !pieces.empty()) {
        // Trailing white space joins the last piece instead of getting a time span of its own. A
        // text of white space alone gives no pieces and an empty result.
        pieces.back() += piece;
    }

    std::vector<std::size_t> lengths;
    lengths.reserve(pieces.size());
    std::size_t total = 0;
    for (const auto& p : pieces) {
        lengths.push_back(countCharacters(p));
        total += lengths.back();
    }
    if (total == 0) total = 1;
    // An end before the start counts as no duration, which puts every piece at `start`.
    const double span = end - start < 0 ? 0 : end - start;

    std::vector<TimedWord> result;
    result.reserve(pieces.size());
    double at = start;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Each piece gets time in proportion to its characters and starts where the one before
        // ended. "Hi. Yes" from 10 to 17 splits into "Hi." and " Yes", with 3 and 4 characters,
        // giving 10 to 13 and 13 to 17.
        double pieceEnd = static_cast<double>(lengths[i]) * span / static_cast<double>(total) + at;
        result.push_back(TimedWord{std::move(pieces[i]), at, pieceEnd});
        at = pieceEnd;
    }
    return result;
}

std::vector<Segment> shift(std::vector<Segment> segments, double by) {
    for (auto& s : segments) {
        double newStart = s.start + by;
        // The start is held at zero first, then the end is held to the new start. A segment from 1
        // to 3 shifted by -2 becomes 0 to 1, and shifted by -5 it becomes 0 to 0.
        if (newStart < 0) newStart = 0;
        double newEnd = s.end + by;
        if (newEnd < newStart) newEnd = newStart;
        s.start = newStart;
        s.end = newEnd;
    }
    return segments;
}

// Both lists must already be sorted by start, as only their heads are compared. On equal starts
// the segment of `first` goes first, and each list keeps its own order.
std::vector<Segment> mergeTracks(const std::vector<Segment>& first, const std::vector<Segment>& second) {
    std::vector<Segment> result;
    result.reserve(first.size() + second.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < first.size() && j < second.size()) {
        if (first[i].start <= second[j].start) {
            result.push_back(first[i++]);
        } else {
            result.push_back(second[j++]);
        }
    }
    // At least one list is used up by now, so at most one of these two inserts adds anything.
    result.insert(result.end(), first.begin() + static_cast<std::ptrdiff_t>(i), first.end());
    result.insert(result.end(), second.begin() + static_cast<std::ptrdiff_t>(j), second.end());
    return result;
}

// Finds the last segment that starts at or before `at`, in a list sorted by start. Ends are not
// looked at, so a moment in the pause after a segment still belongs to it.
std::optional<std::size_t> index(double at, const std::vector<Segment>& in) {
    if (in.empty() || at < in.front().start) return std::nullopt;
    std::size_t low = 0;
    std::size_t high = in.size() - 1;
    while (low < high) {
        // Rounds up so that `low = middle` always makes progress; with low 0 and high 1, rounding
        // down would repeat forever. It also keeps middle at 1 or more, so middle - 1 cannot wrap.
        // For starts 0, 5, 9 and time 7, middle is 1, then 2, and the result is 1.
        std::size_t middle = (low + high + 1) / 2;
        if (at >= in[middle].start) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

}  // namespace quillora::Segmenter
