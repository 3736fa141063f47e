/*
 * Turns numbers into display texts: clock and duration come from the core's TimeFormat, while
 * rates and match counts are built here.
 */
#include "app/ui/formats.h"

#include <cmath>

#include "core/time_format.h"

namespace quillora::ui {

QString Formats::clock(double seconds) { return QString::fromStdString(TimeFormat::clock(seconds)); }

QString Formats::duration(double seconds) { return QString::fromStdString(TimeFormat::duration(seconds)); }

QString Formats::rateText(double rate) {
    // Narrowing to float drops tiny double noise: 2.0000000001 becomes 2 and takes the integer
    // branch.
    const float r = static_cast<float>(rate);
    QString text;
    if (std::isfinite(r) && r == std::round(r)) {
        text = QString::number(static_cast<long long>(std::round(r)));
    } else {
        text = QString::asprintf("%g", static_cast<double>(r));
    }
    return text + QChar(0x00D7);
}

QString Formats::matchCount(int count) {
    // Only 1 is singular, so 0 gives "0 matches".
    return QString::number(count) + QStringLiteral(" match") + (count == 1 ? QString() : QStringLiteral("es"));
}

}  // namespace quillora::ui
