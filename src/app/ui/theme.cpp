/*
 * Derives the views' colours and text sizes from the application's palette and font. The
 * constructor reads both once, then an event filter on the application rereads them on change, and
 * a signal goes out only when the light/dark choice or the body size really differs. readable() is
 * separate from that state: it works out a contrast from the two colours it is given.
 */
#include "app/ui/theme.h"

#include <algorithm>
#include <cmath>

#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>

namespace quillora::ui {

Theme::Theme(QObject* parent) : QObject(parent) {
    readPalette();
    readFont();
    // The application's palette follows the desktop's scheme; the shades follow the palette.
    QCoreApplication::instance()->installEventFilter(this);
}

Theme::~Theme() {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application object sees the events of other objects too, so the target is
    // checked first.
    if (watched == QCoreApplication::instance()) {
        if (event->type() == QEvent::ApplicationPaletteChange) readPalette();
        else if (event->type() == QEvent::ApplicationFontChange) readFont();
    }
    return QObject::eventFilter(watched, event);
}

QColor Theme::teal() const { return dark_ ? QColor(0x40, 0xC8, 0xE0) : QColor(0x00, 0x5A, 0x68); }
QColor Theme::orange() const { return dark_ ? QColor(0xFF, 0x9F, 0x0A) : QColor(0x80, 0x3C, 0x00); }
QColor Theme::red() const { return dark_ ? QColor(0xFF, 0x8A, 0x80) : QColor(0xA3, 0x00, 0x14); }

namespace {

// Undoes the sRGB curve, as luminance needs linear light: 0.5 becomes about 0.214.
double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// Ranges from 1 for equal luminances to 21 for black on white.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

QColor Theme::readable(const QColor& colour, const QColor& background) const {
    // Near luminance 0.18 black and white contrast about equally: 0.23/0.05 = 4.6 against
    // 1.05/0.23 = 4.57. The chosen end therefore reaches 4.5 on any opaque background.
    const QColor towards = luminance(background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    // A translucent colour is read as drawn on the background.
    const float a = colour.alphaF();
    const QColor drawn = QColor::fromRgbF(colour.redF() * a + background.redF() * (1 - a),
                                          colour.greenF() * a + background.greenF() * (1 - a),
                                          colour.blueF() * a + background.blueF() * (1 - a));
    QColor shade = drawn;
    // Mixed step by step towards black or white; 4.6 leaves room for rounding to 8 bits.
    for (int step = 1; step <= 20 && contrast(shade, background) < 4.6; ++step) {
        // Each step mixes from the drawn colour, not the last shade, so step 20 is pure black or
        // white. Mid-grey 0.5 on white goes 3.98, 4.35, 4.76 and stops at step 2.
        const double t = step / 20.0;
        shade = QColor::fromRgbF(float(drawn.redF() * (1 - t) + towards.redF() * t),
                                 float(drawn.greenF() * (1 - t) + towards.greenF() * t),
                                 float(drawn.blueF() * (1 - t) + towards.blueF() * t));
    }
    return shade;
}

QColor Theme::tint(const QColor& colour, qreal alpha) const {
    QColor tinted = colour;
    tinted.setAlphaF(float(alpha));
    return tinted;
}

void Theme::readPalette() {
    const bool dark = QGuiApplication::palette().color(QPalette::Active, QPalette::Window).lightnessF() < 0.5;
    if (dark == dark_) return;
    dark_ = dark;
    emit coloursChanged();
}

void Theme::readFont() {
    const QFont font = QGuiApplication::font();
    // A font sized in pixels has a point size of -1; QFontInfo gives the resolved size instead.
    const qreal body = font.pointSizeF() > 0 ? font.pointSizeF() : QFontInfo(font).pointSizeF();
    if (body == body_) return;
    body_ = body;
    emit sizesChanged();
}

}  // namespace quillora::ui
