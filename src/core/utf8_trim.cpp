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
    while (b > a) {
        int32_t j = b;
        UChar32 c;
        U8_PREV(s, a, j, c);
        if (!drop(c)) break;
        b = j;
    }
    return text.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
}

}  // namespace quillora
