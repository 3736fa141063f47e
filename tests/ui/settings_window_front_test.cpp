// The toolbar's Settings button on a real desktop (an X server with a window manager): with the
// Settings window open but behind another window, or minimised, the button brings that same
// window to the front as the active one, and never opens a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>

#include "engine_qt/support/qt_app.h"
#include "ui/support/x_display.h"

namespace quillora {
namespace {

using namespace test;

// Failure guard only: how long the desktop may take to show a state on a busy machine.
constexpr int kStateGuardMs = 90'000;

// Polls the desktop until `done` holds (each look runs a tool to its end); false after the guard.
bool desktopShows(const std::function<bool()>& done) {
    QElapsedTimer guard;
    guard.start();
    while (guard.elapsed() < kStateGuardMs)
        if (done()) return true;
    return false;
}

// The share of pixels that differ clearly between two pictures of one window (all of them when
// the sizes differ).
double changed(const QImage& a, const QImage& b) {
    if (a.isNull() || a.size() != b.size()) return 1;
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (std::abs(qRed(p[x]) - qRed(q[x])) + std::abs(qGreen(p[x]) - qGreen(q[x])) + std::abs(qBlue(p[x]) - qBlue(q[x])) > 30)
                ++differing;
    }
    return double(differing) / (double(a.width()) * a.height());
}

// The settings form's lines of text, read from a picture of the window: runs of rows with dark
// pixels in the left half, each a few rows tall. Where a click presses the line `fromEnd` lines
// above the last one.
std::optional<QPoint> formLine(const QImage& picture, int fromEnd) {
    const int right = picture.width() / 2;
    QList<QRect> lines;
    QRect run;
    for (int y = 0; y <= picture.height(); ++y) {
        int first = -1;
        for (int x = 0; y < picture.height() && x < right && first < 0; ++x)
            if (qGray(picture.pixel(x, y)) < 110) first = x;
        if (first >= 0) {
            run |= QRect(first, y, 1, 1);
            continue;
        }
        if (run.height() >= 5) lines << run;
        run = {};
    }
    if (lines.size() <= fromEnd) return std::nullopt;
    const QRect line = lines[lines.size() - 1 - fromEnd];
    return QPoint(line.left() + 12, line.center().y());
}

class SettingsWindowFront : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        x_ = std::make_unique<XServer>(QStringLiteral("1600x900x24"), true);
        ASSERT_TRUE(x_->running()) << "Xvfb with openbox did not start";
        // The desktop finds no mail program: the opener notes the link and fails.
        const QString opener = openerFolder_.filePath(QStringLiteral("opener"));
        QFile script(opener);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\nexit 3\n").arg(openedLog()).toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        app_ = std::make_unique<AppOnDisplay>(*x_, QStringLiteral(QUILLORA_EXECUTABLE), nullptr,
                                              QStringList{QStringLiteral("QUILLORA_OPENER=") + opener});
        main_ = app_->window();
        ASSERT_FALSE(main_.isEmpty()) << app_->process().readAllStandardError().toStdString();
        tool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), main_});
    }
    void TearDown() override {
        if (other_.state() != QProcess::NotRunning) {
            other_.kill();
            other_.waitForFinished();
        }
        if (!app_) return;
        std::vector<std::string> problems;
        app_->stop(problems);
        for (const std::string& p : problems) ADD_FAILURE() << p;
    }

    QString tool(const QStringList& arguments) const {
        return QString::fromLatin1(x_->run(QStringLiteral("xdotool"), arguments)).trimmed();
    }
    QString prop(const QStringList& arguments) const {
        return QString::fromLatin1(x_->run(QStringLiteral("xprop"), arguments)).trimmed();
    }
    // The application's visible windows called "Settings".
    QStringList settingsWindows() const {
        return tool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                     QString::number(app_->process().processId()), QStringLiteral("--name"), QStringLiteral("^Settings$")})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString active() const { return tool({QStringLiteral("getactivewindow")}); }
    // The managed window on top of all others, by the window manager's stacking list.
    QString topmost() const {
        const QString list = prop({QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        const QString last = list.section(QLatin1Char(','), -1).section(QLatin1Char('#'), -1).trimmed();
        bool ok = false;
        const qulonglong id = last.toULongLong(&ok, 16);
        return ok ? QString::number(id) : QString();
    }
    bool minimised(const QString& window) const {
        return prop({QStringLiteral("-id"), window, QStringLiteral("WM_STATE")}).contains(QLatin1String("Iconic"));
    }
    QRect geometry(const QString& window) const {
        const QString shell = tool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
        auto value = [&](const char* key) {
            for (const QString& line : shell.split(QLatin1Char('\n')))
                if (line.startsWith(QLatin1String(key) + QLatin1Char('='))) return line.section(QLatin1Char('='), 1).toInt();
            return 0;
        };
        return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
    }
    void clickAt(QPoint p, const QString& window = {}) {
        tool({QStringLiteral("mousemove"), QStringLiteral("--window"), window.isEmpty() ? main_ : window, QString::number(p.x()),
              QString::number(p.y())});
        tool({QStringLiteral("click"), QStringLiteral("1")});
    }
    // A window's picture once two looks in a row show the same (nothing opening or closing).
    QImage still(const QString& window) const {
        QImage last = x_->grab(window), now;
        desktopShows([&] {
            now = x_->grab(window);
            const bool same = !now.isNull() && changed(now, last) < 0.001;
            last = now;
            return same;
        });
        return now;
    }
    // The application's visible window of that title, "" for none.
    QString windowNamed(const QString& title) const {
        return tool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                     QString::number(app_->process().processId()), QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')})
            .section(QLatin1Char('\n'), 0, 0);
    }

    // The toolbar's Settings button: the right-most accent symbol at the top of the sidebar,
    // read from the drawn window.
    std::optional<QPoint> settingsButton() {
        QImage picture;
        desktopShows([&] {
            picture = x_->grab(main_);
            return !picture.isNull() && coloured(picture).has_value();
        });
        return coloured(picture);
    }
    static std::optional<QPoint> coloured(const QImage& picture) {
        auto strong = [&](int x, int y) {
            const QColor c = picture.pixelColor(x, y);
            return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 100;
        };
        const int right = picture.width() * 2 / 5, bottom = std::min(100, picture.height());
        int edge = -1;
        for (int y = 0; y < bottom; ++y)
            for (int x = right - 1; x > edge; --x)
                if (strong(x, y)) edge = x;
        if (edge < 0) return std::nullopt;
        QRect symbol;
        for (int y = 0; y < bottom; ++y)
            for (int x = std::max(0, edge - 30); x <= edge; ++x)
                if (strong(x, y)) symbol |= QRect(x, y, 1, 1);
        return symbol.center();
    }

    // Fails naming what the desktop shows, with a picture of it kept.
    void expectInFront(const QString& settings, const std::string& after) {
        const bool front = desktopShows([&] {
            return settingsWindows() == QStringList{settings} && active() == settings && topmost() == settings &&
                   !minimised(settings);
        });
        if (front) return;
        const QString kept = QDir::temp().filePath(QStringLiteral("settings-front-%1.png").arg(app_->process().processId()));
        x_->grab(QStringLiteral("root")).save(kept);
        ADD_FAILURE() << "after " << after << ": Settings windows " << settingsWindows().join(' ').toStdString()
                      << " (the first was " << settings.toStdString() << "), active " << active().toStdString()
                      << ", on top " << topmost().toStdString() << (minimised(settings) ? ", minimised" : "")
                      << " (picture: " << kept.toStdString() << ")";
    }

    QString openedLog() const { return openerFolder_.filePath(QStringLiteral("opened")); }
    // How many links the desktop was asked to open.
    int linksOpened() const {
        QFile log(openedLog());
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
    }

    QTemporaryDir openerFolder_;
    std::unique_ptr<XServer> x_;
    std::unique_ptr<AppOnDisplay> app_;
    QString main_;
    QProcess other_;  // a window of another program
};

TEST_F(SettingsWindowFront, TheToolbarButtonBringsTheOneSettingsWindowBack) {
    const std::optional<QPoint> button = settingsButton();
    ASSERT_TRUE(button) << "no accent symbol in the sidebar's toolbar";
    clickAt(*button);
    QString settings;
    ASSERT_TRUE(desktopShows([&] {
        const QStringList all = settingsWindows();
        if (all.size() == 1) settings = all.front();
        return !settings.isEmpty();
    })) << "the toolbar button at " << button->x() << "," << button->y() << " opened no Settings window";
    // Beside the button, so that a window above the Settings window leaves the button free.
    const QRect mainBox = geometry(main_);
    const int left = mainBox.x() + button->x() + 150;
    tool({QStringLiteral("windowmove"), QStringLiteral("--sync"), settings, QString::number(left), QString::number(mainBox.y() + 40)});
    const QRect box = geometry(settings);
    ASSERT_GT(box.left(), mainBox.x() + button->x()) << "the Settings window could not be moved off the button";

    struct Case {
        const char* name;
        std::function<void()> hide;
    };
    const Case cases[] = {
        {"behind the main window (a click on it)",
         [&] { clickAt({mainBox.width() - 12, mainBox.height() - 12}); }},
        {"behind another program's window",
         [&] {
             other_.setProcessEnvironment(x_->environment());
             other_.start(QStringLiteral("xmessage"),
                          {QStringLiteral("-geometry"),
                           QStringLiteral("%1x%2+%3+%4").arg(box.width() + 40).arg(box.height() + 40).arg(box.x() - 20).arg(box.y() - 20),
                           QStringLiteral("A window of another program")});
             const QString other = tool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--classname"), QStringLiteral("xmessage")})
                                       .section(QLatin1Char('\n'), 0, 0);
             tool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), other});
         }},
        {"minimised", [&] { tool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), settings}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.hide();
        // A minimised window may keep its place in the stacking order.
        ASSERT_TRUE(desktopShows([&] { return minimised(settings) || (topmost() != settings && active() != settings); }))
            << "the Settings window stayed in front";
        if (std::string(c.name) == "minimised") {
            ASSERT_TRUE(minimised(settings));
        }
        clickAt(*button);
        expectInFront(settings, std::string("the toolbar button, with the window ") + c.name);
    }
}

// Whatever a command opens while the Settings window is in front is in front itself, with the
// keyboard: the alert about a row of the form over the form, the recording sheet and the import
// dialog with the main window before the Settings window.
TEST_F(SettingsWindowFront, WhatACommandOpensFromSettingsIsInFrontWithTheKeyboard) {
    enum class Front { settings, main, importDialog };
    struct Case {
        const char* name;
        // The line of the form clicked, counted from its end (the form ends with the support
        // address and the version), else `keys` pressed.
        std::optional<int> row;
        const char* keys;
        Front front;
        const char* closeKey;  // what closes what was opened, from the keyboard
    };
    const Case cases[] = {
        {"Request a feature, with no mail program", 3, "", Front::settings, "Return"},
        {"Write to support, with no mail program", 2, "", Front::settings, "Return"},
        {"Ctrl+R", std::nullopt, "ctrl+r", Front::main, "Escape"},
        {"Ctrl+Shift+R", std::nullopt, "ctrl+shift+r", Front::main, "Escape"},
        {"Ctrl+O", std::nullopt, "ctrl+o", Front::importDialog, "Escape"},
    };
    const QString importTitle = QStringLiteral("Import Audio or Video");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool({QStringLiteral("key"), QStringLiteral("ctrl+comma")});
        QString settings;
        ASSERT_TRUE(desktopShows([&] {
            const QStringList all = settingsWindows();
            settings = all.size() == 1 ? all.front() : QString();
            return !settings.isEmpty() && active() == settings && topmost() == settings;
        })) << "Ctrl+, did not bring the Settings window to the front";
        const QImage before = still(settings);

        const int links = linksOpened();
        if (c.row) {
            const std::optional<QPoint> row = formLine(before, *c.row);
            ASSERT_TRUE(row) << "the form has no line " << *c.row << " from its end";
            clickAt(*row, settings);
            ASSERT_TRUE(desktopShows([&] { return linksOpened() == links + 1; })) << "the row asked the desktop for no link";
        } else {
            tool({QStringLiteral("key"), QString::fromLatin1(c.keys)});
        }

        QString front;
        const bool inFront = desktopShows([&] {
            front = c.front == Front::settings ? settings : c.front == Front::main ? main_ : windowNamed(importTitle);
            return !front.isEmpty() && active() == front && topmost() == front;
        });
        if (!inFront) {
            const QString kept = QDir::temp().filePath(QStringLiteral("command-front-%1.png").arg(app_->process().processId()));
            x_->grab(QStringLiteral("root")).save(kept);
            ADD_FAILURE() << "not in front with the keyboard: active " << active().toStdString() << ", on top "
                          << topmost().toStdString() << ", main " << main_.toStdString() << ", Settings " << settings.toStdString()
                          << " (picture: " << kept.toStdString() << ")";
            continue;
        }
        if (c.front == Front::importDialog) {
            tool({QStringLiteral("key"), QString::fromLatin1(c.closeKey)});
            EXPECT_TRUE(desktopShows([&] { return windowNamed(importTitle).isEmpty(); })) << c.closeKey << " left the dialog open";
            continue;
        }
        // The alert dims the form under it; the sheet covers the middle of the main window.
        if (c.front == Front::settings)
            EXPECT_TRUE(desktopShows([&] { return changed(x_->grab(settings), before) > 0.3; })) << "no alert over the form";
        const QImage opened = still(front);
        tool({QStringLiteral("key"), QString::fromLatin1(c.closeKey)});
        EXPECT_TRUE(desktopShows([&] { return changed(x_->grab(front), opened) > 0.1; }))
            << c.closeKey << " did not reach what was opened";
    }
}

}  // namespace
}  // namespace quillora
