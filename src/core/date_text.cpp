/*
 * Formats dates with a cached ICU formatter and joins date and duration into one line. Each call
 * compares ICU's default locale and zone with the cached ones, so a change shows in the next text.
 */
#include "core/date_text.h"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "core/time_format.h"

namespace quillora::DateText {

namespace {

// Making a formatter costs far more than using one; keep one per thread for as long as the
// locale and time zone stay the same.
struct Cached {
    std::string locale;
    icu::UnicodeString zone;
    std::unique_ptr<icu::DateFormat> format;
};

// The cache keeps ownership: use the pointer on the calling thread and before the next call, which
// may replace it. Null when ICU made no formatter; the next call then tries again.
icu::DateFormat* formatter() {
    thread_local Cached cached;
    const icu::Locale& locale = icu::Locale::getDefault();
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString zoneID;
    if (zone) zone->getID(zoneID);
    if (!cached.format || cached.locale != locale.getName() || cached.zone != zoneID) {
        cached.format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
        cached.locale = locale.getName();
        cached.zone = zoneID;
        // The formatter takes ownership of the zone, hence release().
        if (cached.format && zone) cached.format->adoptTimeZone(zone.release());
    }
    return cached.format.get();
}

}  // namespace

std::string mediumDateShortTime(Date date) {
    icu::DateFormat* format = formatter();
    if (!format) return {};
    icu::UnicodeString text;
    format->format(date.icuMillis(), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string meta(const Transcript& transcript) {
    return mediumDateShortTime(transcript.created) + " \u00B7 " + TimeFormat::duration(transcript.duration);
}

}  // namespace quillora::DateText
