#pragma once
#include <QMargins>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace quillora::ui {

// The room a window has on its screen: the screen's available area less the frame the desktop
// draws around the window. A window sized within it fits on the screen with its frame. The frame
// is known only once the desktop has framed the window (before its first exposure); a window then
// found reaching past the available area is shrunk to the room and moved back onto the screen.
class WindowRoom : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QWindow* target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(int width READ width NOTIFY changed)
    Q_PROPERTY(int height READ height NOTIFY changed)
public:
    using QObject::QObject;
    ~WindowRoom() override;

    QWindow* target() const { return window_; }
    void setTarget(QWindow* window);
    int width() const { return room().width(); }
    int height() const { return room().height(); }

signals:
    void targetChanged();
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSize room() const;
    void followScreen();
    // Reads the frame again; when it changed, tells the sizes bound to the room and keeps the
    // window on its screen.
    void update();
    void roomChanged();
    void keepOnScreen();

    QPointer<QWindow> window_;
    QMargins frame_;
    QMetaObject::Connection screenArea_;
};

}  // namespace quillora::ui
