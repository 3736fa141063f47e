#include "app/ui/window_room.h"

#include <algorithm>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace quillora::ui {

WindowRoom::~WindowRoom() {
    if (window_) window_->removeEventFilter(this);
}

void WindowRoom::setTarget(QWindow* window) {
    if (window == window_) return;
    if (window_) {
        window_->removeEventFilter(this);
        disconnect(window_, nullptr, this, nullptr);
    }
    window_ = window;
    frame_ = {};
    if (window_) {
        window_->installEventFilter(this);
        connect(window_, &QWindow::screenChanged, this, [this] {
            followScreen();
            roomChanged();
        });
    }
    followScreen();
    emit targetChanged();
    emit changed();
}

void WindowRoom::followScreen() {
    disconnect(screenArea_);
    if (QScreen* screen = window_ ? window_->screen() : nullptr)
        screenArea_ = connect(screen, &QScreen::availableGeometryChanged, this, [this] {
            roomChanged();
            keepOnScreen();
        });
}

QSize WindowRoom::room() const {
    QScreen* screen = window_ ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QSize area = screen->availableGeometry().size();
    return {std::max(0, area.width() - frame_.left() - frame_.right()),
            std::max(0, area.height() - frame_.top() - frame_.bottom())};
}

bool WindowRoom::eventFilter(QObject* watched, QEvent* event) {
    // The desktop frames a window before it first shows it. Only a new frame moves the window:
    // one the user moved partly off the screen stays where it is.
    if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) update();
    return false;
}

void WindowRoom::update() {
    if (!window_) return;
    const QMargins frame = window_->frameMargins();
    if (frame == frame_) return;
    frame_ = frame;
    roomChanged();
    keepOnScreen();
}

void WindowRoom::roomChanged() {
    // The minimum goes down first: the desktop holds a window at its last minimum, and the sizes
    // bound to the room may be set before the minimum bound to it.
    if (window_) window_->setMinimumSize(window_->minimumSize().boundedTo(room()));
    emit changed();
}

void WindowRoom::keepOnScreen() {
    if (!window_ || !window_->isVisible() || !window_->screen()) return;
    if (window_->visibility() == QWindow::Maximized || window_->visibility() == QWindow::FullScreen) return;
    const QRect area = window_->screen()->availableGeometry();
    const QSize size = window_->size().boundedTo(room());
    const QRect current = window_->geometry();
    // The frame's top left corner, moved so that the frame lies in the area.
    const int left = std::clamp(current.x() - frame_.left(), area.left(),
                                area.left() + area.width() - size.width() - frame_.left() - frame_.right());
    const int top = std::clamp(current.y() - frame_.top(), area.top(),
                               area.top() + area.height() - size.height() - frame_.top() - frame_.bottom());
    const QRect wanted(QPoint(left + frame_.left(), top + frame_.top()), size);
    if (wanted != current) window_->setGeometry(wanted);
}

}  // namespace quillora::ui
