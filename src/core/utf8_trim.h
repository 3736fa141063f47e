#pragma once
#include <unicode/umachine.h>

#include <string_view>

namespace quillora {

// `text` (UTF-8) without the leading and trailing code points for which `drop` holds.
// An ill-formed byte reads as a negative code point.
std::string_view trimUtf8(std::string_view text, bool (*drop)(UChar32));

}  // namespace quillora
