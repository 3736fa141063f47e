/*
 * Finds transcripts whose title or segment texts contain the terms of a query, and cuts the
 * excerpt shown with a segment hit. Query and text go through the same folding, so a match is a
 * plain byte search of one folded string in another. Folding reads ASCII and two-byte Latin text
 * through quick paths and hands a text with anything else to ICU as a whole. Folding can change
 * byte lengths, so an excerpt is cut from the text as written by carrying the match over as a
 * count of grapheme clusters, not as a byte offset.
 */
#include "core/search.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>


namespace quillora {

std::string SearchHit::identity() const {
    // A transcript yields at most one title hit, so the fixed word is enough to tell it from the
    // hits in that transcript's segments.
    return transcriptID.text() + "-" + (segmentID ? segmentID->text() : std::string("title"));
}

namespace {

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

const icu::Normalizer2* normalizer(bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns these shared instances, so callers must not delete them. On null, foldWithIcu
    // passes the text through that step unchanged.
    const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

// Grapheme cluster boundaries (byte offsets, from 0 to the text's size) of UTF-8 text.
std::vector<std::size_t> clusterBounds(std::string_view text) {
    // Cluster k spans bounds[k] to bounds[k + 1], so the number of clusters is size() - 1. Empty
    // text gives {0}, a count of zero, and "a\r\nb" gives 0, 1, 3, 4, which is three clusters.
    std::vector<std::size_t> bounds{0};
    if (text.empty()) return bounds;
    if (isAscii(text)) {
        // In ASCII only CR LF joins two characters.
        for (std::size_t i = 1; i < text.size(); ++i)
            if (!(text[i - 1] == '\r' && text[i] == '\n')) bounds.push_back(i);
        bounds.push_back(text.size());
        return bounds;
    }
    // A break iterator holds a position and a text, so threads cannot use one at the same time;
    // each thread makes its own on first use and keeps it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !iterator) {
        utext_close(ut);
        // Without ICU's rules, count code points.
        for (std::size_t i = 1; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
        bounds.push_back(text.size());
        return bounds;
    }
    // Setting the text puts the iterator at its start, so the first next() returns the end of the
    // first cluster; the bound 0 is already in the list.
    iterator->setText(ut, status);
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next())
        bounds.push_back(static_cast<std::size_t>(b));
    utext_close(ut);
    if (bounds.back() != text.size()) bounds.push_back(text.size());
    return bounds;
}

// Number of clusters that begin before byte offset `at`.
std::size_t clustersBefore(const std::vector<std::size_t>& bounds, std::size_t at) {
    // Leaving the final bound out of the search makes an offset at or past the end count all
    // clusters. An offset inside a cluster counts that cluster too: with bounds 0, 1, 3, 4,
    // offsets 2 and 3 both give 2.
    auto it = std::lower_bound(bounds.begin(), bounds.end() - 1, at);
    return static_cast<std::size_t>(it - bounds.begin());
}

void trimSpacesAndTabs(std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

void addPieces(std::vector<std::string>& terms, const std::string& text) {
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t space = text.find(' ', at);
        if (space == std::string::npos) space = text.size();
        // Two spaces in a row, or one at either end, find `space` equal to `at` and add nothing,
        // so no empty term arises.
        if (space > at) terms.push_back(text.substr(at, space - at));
        at = space + 1;
    }
}

bool isQuote(std::string_view cluster) { return cluster == "\"" || cluster == "\u201C" || cluster == "\u201D"; }

bool isWhiteSpace(std::string_view cluster) {
    UChar32 c;
    int32_t i = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), i, static_cast<int32_t>(cluster.size()), c);
    // Only the first code point of the cluster is judged, which makes CR LF white space as a unit.
    // U8_NEXT gives a negative value for ill-formed bytes, and those count as text.
    return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

namespace Search {

namespace {

// The whole folding, through ICU.
std::string foldWithIcu(std::string_view text) {
    const icu::Normalizer2* nfd = normalizer(false);
    const icu::Normalizer2* nfc = normalizer(true);
    UErrorCode kd = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(kd);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

    // Width: full-width and half-width forms become their ordinary characters.
    icu::UnicodeString s;
    for (int32_t i = 0; i < source.length();) {
        const UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        icu::UnicodeString decomposition;
        if (c >= 0x20A9 && U_SUCCESS(kd)) {
            const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
            // Only wide and narrow forms are replaced. Other compatibility characters, such as
            // circled digits, keep their own identity and do not match the plain digit.
            if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd->getDecomposition(c, decomposition)) {
                s += decomposition;
                continue;
            }
        }
        s += c;
    }
    // Case, then diacritics: decompose, drop the non-spacing marks, compose again.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    // Decomposing splits é into e and a combining accent, so that the accent can be dropped by
    // itself. Composing afterwards rejoins what decomposition split without a mark, such as Hangul
    // syllables. A step that fails hands its input on.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString decomposed = nfd ? nfd->normalize(s, status) : s;
    if (U_FAILURE(status)) decomposed = s;
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) != U_NON_SPACING_MARK) bare += c;
    }
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc ? nfc->normalize(bare, status) : bare;
    if (U_FAILURE(status)) composed = bare;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// Below U+0250 (the Latin blocks) every character folds on its own to letters without marks, so
// a text made only of them folds character by character.
constexpr char32_t kLatinEnd = 0x250;

const std::array<std::string, kLatinEnd>& latinFolds() {
    // The initialisation of a local static runs once even when several threads arrive together,
    // which happens when an index is built in parallel. The entries are strings because one
    // character can fold to several: ß becomes "ss".
    static const auto table = [] {
        std::array<std::string, kLatinEnd> t;
        for (char32_t c = 0; c < kLatinEnd; ++c) {
            char utf8[4];
            int32_t n = 0;
            U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(utf8), n, static_cast<UChar32>(c));
            t[c] = foldWithIcu(std::string_view(utf8, static_cast<std::size_t>(n)));
        }
        return t;
    }();
    return table;
}

}  // namespace

std::string fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Fetched at the first two-byte character, so pure ASCII text never causes the table to be
    // built.
    const std::array<std::string, kLatinEnd>* latin = nullptr;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
            continue;
        }
        const auto b2 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // Joins the payload bits of a two-byte sequence: É is C3 89, which gives (3 << 6) | 9 =
        // 0xC9. A lead byte at the very end gets 0 as its partner and fails the continuation test
        // below.
        const char32_t c = static_cast<char32_t>(((b & 0x1F) << 6) | (b2 & 0x3F));
        // Overlong forms (c < 0x80), longer sequences and characters past the table drop the
        // output so far and fold the whole text again. Folding just the remainder would not do,
        // since a combining mark there may belong to a letter already written.
        if ((b & 0xE0) != 0xC0 || (b2 & 0xC0) != 0x80 || c < 0x80 || c >= kLatinEnd) return foldWithIcu(text);
        if (!latin) latin = &latinFolds();
        out += (*latin)[c];
        ++i;
    }
    return out;
}

// Walks the query by cluster and switches between plain and quoted mode at each quote mark,
// whichever of the three kinds it is. The query `Foo "Bar Baz" qux` gives foo, bar baz and qux.
std::vector<std::string> terms(std::string_view query) {
    std::vector<std::string> raw;
    std::string current;
    bool inPhrase = false;
    const auto bounds = clusterBounds(query);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const std::string_view ch = query.substr(bounds[k], bounds[k + 1] - bounds[k]);
        if (isQuote(ch)) {
            if (inPhrase) {
                trimSpacesAndTabs(current);
                if (!current.empty()) raw.push_back(current);
            } else if (!current.empty()) {
                addPieces(raw, current);
            }
            current.clear();
            inPhrase = !inPhrase;
        } else if (!inPhrase && isWhiteSpace(ch)) {
            if (!current.empty()) raw.push_back(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    trimSpacesAndTabs(current);
    if (!current.empty()) {
        // A quote that was never closed makes no phrase: its text is split at spaces, so `"new
        // york` gives new and york.
        if (inPhrase)
            addPieces(raw, current);
        else
            raw.push_back(current);
    }
    std::vector<std::string> folded;
    for (const auto& term : raw) {
        std::string f = fold(term);
        // A term can fold to nothing, as a lone combining accent does. Kept, it would be found in
        // every text.
        if (!f.empty()) folded.push_back(std::move(f));
    }
    return folded;
}

std::string snippet(std::string_view text, std::string_view foldedTerm, int radius) {
    const std::size_t r = static_cast<std::size_t>(std::max(radius, 0));
    const std::string folded = fold(text);
    const auto textBounds = clusterBounds(text);
    const std::size_t length = textBounds.size() - 1;
    const std::size_t match = folded.find(foldedTerm);
    if (match != std::string::npos) {
        const auto foldedBounds = clusterBounds(folded);
        // Cluster positions carry over only when folding kept their number. "Straße" has 6
        // clusters but folds to the 7 of "strasse", so such a text gets the excerpt from its start
        // instead.
        if (foldedBounds.size() - 1 == length) {
            const std::size_t s = clustersBefore(foldedBounds, match);
            const std::size_t e = std::max(s, clustersBefore(foldedBounds, match + foldedTerm.size()));
            // In "one two three" with the term "two" and radius 2, s is 4 and e is 7, so clusters
            // 2 to 9 are kept: "…e two t…". The test against r keeps the unsigned subtraction from
            // wrapping.
            const std::size_t from = s > r ? s - r : 0;
            const std::size_t to = std::min(e + r, length);
            std::string out = from > 0 ? "…" : "";
            out.append(text.substr(textBounds[from], textBounds[to] - textBounds[from]));
            if (to < length) out += "…";
            return out;
        }
    }
    if (length <= 2 * r) return std::string(text);
    return std::string(text.substr(0, textBounds[2 * r])) + "…";
}

std::vector<SearchHit> search(const std::vector<Transcript>& transcripts, std::string_view query, int limit) {
    if (limit <= 0) return {};
    const auto folded = terms(query);
    if (folded.empty()) return {};
    auto matches = [&](std::string_view text) {
        // The text is folded once for all terms. Every term must occur in this one text: one found
        // in the title and another in a segment do not add up to a hit.
        const std::string f = fold(text);
        return std::all_of(folded.begin(), folded.end(),
                           [&](const std::string& term) { return f.find(term) != std::string::npos; });
    };
    std::vector<SearchHit> hits;
    const auto full = [&] { return hits.size() >= static_cast<std::size_t>(limit); };
    for (const auto& t : transcripts) {
        if (matches(t.title)) {
            hits.push_back(SearchHit{t.id, std::nullopt, t.title, t.title, std::nullopt});
            if (full()) return hits;
        }
        for (const auto& s : t.segments) {
            if (!matches(s.text)) continue;
            // The excerpt is centred on the first term of the query, wherever the other terms lie
            // in the segment.
            hits.push_back(SearchHit{t.id, s.id, t.title, snippet(s.text, folded.front(), 50), s.start});
            if (full()) return hits;
        }
    }
    return hits;
}

}  // namespace Search
}  // namespace quillora
