/*
 * Checks the localised date text against fixed strings. One instant is formatted under US English
 * and UTC, then German and Berlin, then US English again, so a formatter kept from an earlier call
 * would show.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "common/fixed_locale.h"
#include "core/date_text.h"

namespace quillora {
namespace {

const auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::FixedLocale);

TEST(DateTextTest, FollowsTheCurrentLocaleAndTimeZone) {
    const Date d = Date::fromUnix(1767625440);  // 2026-01-05 15:04 UTC
    EXPECT_EQ(DateText::mediumDateShortTime(d), "Jan 5, 2026, 3:04\u202FPM");
    Transcript t;
    t.created = d;
    t.duration = 185;
    EXPECT_EQ(DateText::meta(t), "Jan 5, 2026, 3:04\u202FPM \u00B7 3 min 5 s");

    // A change of locale or zone is not hidden by the kept formatter.
    UErrorCode status = U_ZERO_ERROR;
    // ICU's defaults are shared by the whole process. Berlin is one hour ahead of UTC in January,
    // so 15:04 becomes 16:04.
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    EXPECT_EQ(DateText::mediumDateShortTime(d), "05.01.2026, 16:04");
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    EXPECT_EQ(DateText::mediumDateShortTime(d), "Jan 5, 2026, 3:04\u202FPM");
}

}  // namespace
}  // namespace quillora
