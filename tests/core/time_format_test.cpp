/*
 * Checks how seconds held in a double become readable durations, clock readings and split fields.
 * Negative, NaN and infinite input shows as zero in both text forms; the remaining tests cover
 * rounding to milliseconds and very large values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/time_format.h"

using namespace quillora;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(TimeFormat, Duration) {
    struct Case { double seconds; const char* text; };
    // Rounding comes before splitting: 59.5 becomes 60 and so "1 min 0 s", and 3659.9 becomes
    // 3660. From one hour up, seconds are not shown.
    const Case cases[] = {
        {0, "0 s"}, {-5, "0 s"}, {kNaN, "0 s"}, {kInf, "0 s"}, {59.4, "59 s"}, {59.5, "1 min 0 s"},
        {185, "3 min 5 s"}, {3599.4, "59 min 59 s"}, {3600, "1 h 00 min"}, {3725, "1 h 02 min"},
        {36000, "10 h 00 min"}, {3659.9, "1 h 01 min"},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeFormat::duration(c.seconds), c.text) << c.seconds;
}

TEST(TimeFormat, Clock) {
    struct Case { double seconds; const char* text; };
    // Here the fraction is cut, but only after rounding to milliseconds: 1.9 stays "0:01", while
    // 59.9996 is 60.000 and gives "1:00".
    const Case cases[] = {
        {0, "0:00"}, {-3, "0:00"}, {kInf, "0:00"}, {kNaN, "0:00"}, {1.9, "0:01"}, {59.9996, "1:00"},
        {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3661.5, "1:01:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeFormat::clock(c.seconds), c.text) << c.seconds;
}

TEST(TimeFormat, HmsmAndMillis) {
    using H = TimeFormat::Hmsm;
    EXPECT_EQ(TimeFormat::hmsm(3661.25), (H{1, 1, 1, 250}));
    EXPECT_EQ(TimeFormat::hmsm(2.5), (H{0, 0, 2, 500}));
    EXPECT_EQ(TimeFormat::hmsm(0.0004), (H{0, 0, 0, 0}));
    // Half a millisecond rounds up; 1.0005 gives 1001, where rounding to even would give 1000.
    EXPECT_EQ(TimeFormat::hmsm(0.0005), (H{0, 0, 0, 1}));
    EXPECT_EQ(TimeFormat::hmsm(0), (H{0, 0, 0, 0}));
    EXPECT_EQ(TimeFormat::hmsm(-1), (H{0, 0, 0, 0}));
    EXPECT_EQ(TimeFormat::millis(0.0015), 2);
    EXPECT_EQ(TimeFormat::millis(1.0005), 1001);
    EXPECT_EQ(TimeFormat::millis(-1), 0);
}

TEST(TimeFormat, HugeValuesSaturateInsteadOfOverflowing) {
    // Even 1e18 seconds is 1e21 milliseconds, past the roughly 9.2e18 a signed 64-bit integer
    // holds, and converting such a double is undefined behaviour.
    for (double v : {1e300, 1e18, std::numeric_limits<double>::max()}) {
        EXPECT_GT(TimeFormat::millis(v), 0);
        EXPECT_FALSE(TimeFormat::clock(v).empty());
        EXPECT_FALSE(TimeFormat::duration(v).empty());
        auto h = TimeFormat::hmsm(v);
        EXPECT_GE(h.hours, 0);
        EXPECT_LT(h.minutes, 60);
    }
}
