#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <QColor>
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
    // A left click in the middle of a visible item.
    void click(QQuickItem* item);
    bool shown(const QString& name) const;  // found and effectively visible
    QString text(const QString& name) const;

private:
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> ownWindow_;
    QQuickWindow* window_ = nullptr;
    QObject* root_ = nullptr;
    std::unique_ptr<QObject> owned_;
};

// Runs the event loop for a while (lets timers and animations run).
void spin(std::chrono::milliseconds time);

}  // namespace quillora::test
