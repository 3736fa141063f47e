#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QVariantMap>
#include <gtest/gtest.h>

namespace quillora::test {

// The application as the views run in it: QApplication, Fusion, the software scene graph, the
// freedesktop icon theme as fallback, and a message handler that records every QML warning.
void ensureUiApp();
// QML warnings (ReferenceError, TypeError, binding loops, anything from a .qml file) seen since
// the last call.
QStringList takeQmlWarnings();

// Failure guard of the waits below: only a broken build ever reaches it, however busy the machine.
inline constexpr std::chrono::seconds kUiGuard{20};

// Runs the event loop until `done` holds; false once the guard is over. The checks that follow
// it say what is wrong, so a caller may ignore the result.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard = kUiGuard);

// Runs the event loop until everything posted to it before the call has been handled, and what
// that posted in turn, a few rounds deep (queued calls, zero timers, deferred deletes). A check
// that something did not happen waits on this instead of the clock.
void roundTrip();

// The window's picture once it stays the same: no popup half open or half closed, and the same
// picture (a spinner's few pixels aside) after the animations had a tick of their own.
QImage stillFrame(QQuickWindow* window);
// Returns once the window has drawn a frame started after the call: what was changed before it
// is polished and laid out (a list's rows made, a menu's entries placed).
void nextFrame(QQuickWindow* window);
// No popup of the window (menu, sheet, dialog) is half open or half closed.
bool popupsAtRest(QQuickWindow* window);

// Fails the test on any QML warning seen while it ran.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QQmlEngine& engine();
    // A colour of the views' shared Theme as the views see it ("red", "me", "accent", …).
    QColor themeColour(const char* name);
    // Makes a view of the module from its file name, with required properties set. A window
    // type is shown as it is; any other item is placed in a window of `size`.
    QObject* create(const QString& file, const QVariantMap& properties, QSize size = {800, 600});
    QQuickWindow* window() const { return window_; }

    // The first object of that objectName under `root` (the view made last when none).
    template <class T = QQuickItem>
    T* find(const QString& name, QObject* root = nullptr) const {
        return (root ? root : root_)->findChild<T*>(name);
    }
    // Visible or not, every item of that objectName in the window's scene (popups included).
    QList<QQuickItem*> sceneItems(const QString& name) const;
    QQuickItem* sceneItem(const QString& name) const;
    // Every object of that objectName under the view.
    QList<QQuickItem*> findAll(const QString& name) const;
    // A left click in the middle of a visible item, once the item has its place on screen.
    void click(QQuickItem* item);
    bool shown(const QString& name) const;  // found and effectively visible
    // Shown, with every popup done opening or closing: ready for a click.
    bool shownAtRest(const QString& name) const { return shown(name) && popupsAtRest(window_); }
    // Not shown, with every popup done opening or closing.
    bool goneAtRest(const QString& name) const { return !shown(name) && popupsAtRest(window_); }
    QString text(const QString& name) const;

private:
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> ownWindow_;
    QQuickWindow* window_ = nullptr;
    QObject* root_ = nullptr;
    std::unique_ptr<QObject> owned_;
};

}  // namespace quillora::test
