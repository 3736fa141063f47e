/*
 * Works on UTF-8 views with ICU's decoding macros: one function narrows a view from both ends
 * without copying, the other builds a new string in which unwanted code points are replaced.
 */
#include "core/utf8_trim.h"

#include <unicode/utf8.h>

namespace quillora {

std::string_view trimUtf8(std::string_view text, bool (*drop)(UChar32)) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t a = 0, b = static_cast<int32_t>(text.size());
    while (a < b) {
        int32_t j = a;
        UChar32 c;
        U8_NEXT(s, j, b, c);
        if (!drop(c)) break;
        a = j;
    }
    // Stops at `a`, so text made up wholly of dropped code points ends as an empty view.
    while (b > a) {
        int32_t j = b;
        UChar32 c;
        U8_PREV(s, a, j, c);
        if (!drop(c)) break;
        b = j;
    }
    return text.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
}

namespace {

bool kept(UChar32 c) {
    if (c < 0) return false;  // ill-formed
    if (c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    return !(c < 0x20 || (c >= 0x7F && c <= 0x9F));
}

}  // namespace

std::string replaceControls(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Kept code points are copied as their original bytes, while a rejected one, whatever its
        // length, yields a single U+FFFD.
        if (kept(c)) out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
        else out += "\uFFFD";
    }
    return out;
}

}  // namespace quillora
