#include "app/ui/theme.h"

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
    if (watched == QCoreApplication::instance()) {
        if (event->type() == QEvent::ApplicationPaletteChange) readPalette();
        else if (event->type() == QEvent::ApplicationFontChange) readFont();
    }
    return QObject::eventFilter(watched, event);
}

QColor Theme::teal() const { return dark_ ? QColor(0x40, 0xC8, 0xE0) : QColor(0x00, 0x5A, 0x68); }
QColor Theme::orange() const { return dark_ ? QColor(0xFF, 0x9F, 0x0A) : QColor(0x80, 0x3C, 0x00); }
QColor Theme::red() const { return dark_ ? QColor(0xFF, 0x8A, 0x80) : QColor(0xA3, 0x00, 0x14); }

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
    const qreal body = font.pointSizeF() > 0 ? font.pointSizeF() : QFontInfo(font).pointSizeF();
    if (body == body_) return;
    body_ = body;
    emit sizesChanged();
}

}  // namespace quillora::ui
