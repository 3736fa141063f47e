#pragma once
#include <string>

#include "core/date.h"
#include "core/transcript.h"

namespace quillora::DateText {

// The date in the current locale's medium date style and short time style, in the current time
// zone ("Jan 5, 2026, 3:04 PM" in en_US). The one formatter for titles and the library's lines.
std::string mediumDateShortTime(Date date);

// A transcript's line under its title: the date as above, " · ", the duration in words.
std::string meta(const Transcript& transcript);

}  // namespace quillora::DateText
