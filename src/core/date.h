#pragma once
#include <compare>

namespace quillora {

// A moment, as seconds (with fraction) since 2001-01-01 00:00:00 UTC: the stored form of dates.
struct Date {
    double sinceReference = 0;

    static Date now();
    static constexpr double kUnixOffset = 978307200.0;  // 1970-01-01 to 2001-01-01
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixOffset}; }
    double unixSeconds() const { return sinceReference + kUnixOffset; }
    // Milliseconds since 1970, as ICU's UDate wants them.
    double icuMillis() const { return unixSeconds() * 1000.0; }

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

}  // namespace quillora
