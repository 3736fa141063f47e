// The toolbar's Settings button on a real desktop (an X server with a window manager): with the
// Settings window open but behind another window, or minimised, the button brings that same
// window to the front as the active one, and never opens a second.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include <QDir>
#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QRect>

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

class SettingsWindowFront : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        x_ = std::make_unique<XServer>(QStringLiteral("1600x900x24"), true);
        ASSERT_TRUE(x_->running()) << "Xvfb with openbox did not start";
        app_ = std::make_unique<AppOnDisplay>(*x_, QStringLiteral(QUILLORA_EXECUTABLE), nullptr);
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
    void clickAt(QPoint p) {
        tool({QStringLiteral("mousemove"), QStringLiteral("--window"), main_, QString::number(p.x()), QString::number(p.y())});
        tool({QStringLiteral("click"), QStringLiteral("1")});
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

}  // namespace
}  // namespace quillora
