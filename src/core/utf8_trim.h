#pragma once
#include <unicode/umachine.h>

#include <string>
#include <string_view>

namespace quillora {

// `text` (UTF-8) without the leading and trailing code points for which `drop` holds.
// An ill-formed byte reads as a negative code point.
std::string_view trimUtf8(std::string_view text, bool (*drop)(UChar32));

// `text` as well-formed UTF-8 that readers of subtitles and PDF text accept: every ill-formed byte and
// every control character other than tab and the line breaks (LF, VT, FF, CR, NEL) becomes U+FFFD.
std::string replaceControls(std::string_view text);

}  // namespace quillora
