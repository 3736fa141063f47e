#pragma once
#include <cstdint>
#include <string>

namespace quillora::TimeFormat {

struct Hmsm {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t millis = 0;
    bool operator==(const Hmsm&) const = default;
};

// A length in words: "59 s", "3 min 5 s", "1 h 02 min".
std::string duration(double seconds);
// Whole milliseconds, halves away from zero; 0 for anything not finite and positive.
// Saturates instead of overflowing for absurdly large values.
std::int64_t millis(double seconds);
// "m:ss" or "h:mm:ss".
std::string clock(double seconds);
Hmsm hmsm(double seconds);

}  // namespace quillora::TimeFormat
