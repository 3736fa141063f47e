#include "core/time_format.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quillora::TimeFormat {

namespace {

constexpr double kMax = 9.2e18;  // just below 2^63

// Rounds half away from zero and clamps into int64 so no conversion is undefined.
std::int64_t saturatingRound(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    double r = std::round(v);
    if (r >= kMax) return static_cast<std::int64_t>(kMax);
    return static_cast<std::int64_t>(r);
}

}  // namespace

std::int64_t millis(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    // A finite value whose millisecond count overflows saturates.
    return saturatingRound(seconds * 1000.0);
}

std::string duration(double seconds) {
    std::int64_t s = std::isfinite(seconds) ? saturatingRound(seconds) : 0;
    std::int64_t m = (s / 60) % 60;
    std::int64_t h = s / 3600;
    if (s < 3600) {
        if (m == 0) return fmt::format("{} s", s);
        return fmt::format("{} min {} s", m, s % 60);
    }
    return fmt::format("{} h {:02} min", h, m);
}

std::string clock(double seconds) {
    std::int64_t t = millis(seconds);
    if (t >= 3'600'000) return fmt::format("{}:{:02}:{:02}", t / 3'600'000, (t / 60'000) % 60, (t / 1000) % 60);
    return fmt::format("{}:{:02}", (t / 60'000) % 60, (t / 1000) % 60);
}

Hmsm hmsm(double seconds) {
    std::int64_t t = millis(seconds);
    return Hmsm{t / 3'600'000, (t / 60'000) % 60, (t / 1000) % 60, t % 1000};
}

}  // namespace quillora::TimeFormat
