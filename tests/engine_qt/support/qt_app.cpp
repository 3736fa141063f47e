/*
 * Gives tests a Qt application, an event loop they can pump by hand, and settings kept apart from
 * the user's.
 */
#include "engine_qt/support/qt_app.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

namespace quillora::test {

void ensureQtApp() {
    if (QCoreApplication::instance()) return;
    // QGuiApplication keeps using argc and argv after construction, so they are static like the
    // application itself.
    static int argc = 1;
    static char name[] = "quillora-test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition is asked before the clock, so one already met returns true even with a
        // limit of zero.
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void isolateSettings() {
    static QTemporaryDir dir;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
}

}  // namespace quillora::test
