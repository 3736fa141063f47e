// The desktop's light or dark preference: asked of a desktop portal on a private session bus (a
// real dbus-daemon with a small portal of its own), else of GTK's settings and theme, else the
// platform's palette; followed when it changes, into windows already open and windows made later.
#include <optional>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/color_scheme.h"
#include "ui/support/contrast.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;
constexpr int kGuardMs = 30'000;  // failure guard for processes starting on a busy machine

// Reads lines from a process until one equals `wanted`.
bool waitForLine(QProcess& p, const QByteArray& wanted, QByteArray* line = nullptr) {
    // Lines already buffered raise no further readyRead, so canReadLine comes before the wait. The
    // guard applies to each wait, not to the whole search; a wait that times out or sees the
    // process end returns false and finishes the loop.
    while (p.canReadLine() || p.waitForReadyRead(kGuardMs)) {
        while (p.canReadLine()) {
            const QByteArray got = p.readLine().trimmed();
            if (line) *line = got;
            // An empty `wanted` takes the first line, whatever it says; that is how the bus
            // address is read.
            if (wanted.isEmpty() || got == wanted) return true;
        }
    }
    return false;
}

// A session bus of the test's own.
class PrivateBus {
public:
    PrivateBus() {
        // With --nofork the daemon stays the child that QProcess started, so terminate() reaches
        // it; --print-address=1 writes the address to standard output, where waitForLine reads it.
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        QByteArray address;
        if (waitForLine(daemon_, {}, &address)) address_ = QString::fromUtf8(address);
        // Qt registers connections by name for the whole process and hands back the existing one
        // for a known name, so each bus counts up to its own: private bus 1, private bus 2.
        name_ = QStringLiteral("private bus %1").arg(++count_);
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, name_));
    }
    ~PrivateBus() {
        // Qt closes a connection only once no QDBusConnection object refers to it, so the held
        // copy goes first, then the registered name, and the daemon last.
        bus_.reset();
        QDBusConnection::disconnectFromBus(name_);
        daemon_.terminate();
        daemon_.waitForFinished(kGuardMs);
    }
    QString address() const { return address_; }
    const QDBusConnection& connection() const { return *bus_; }

private:
    static inline int count_ = 0;
    QProcess daemon_;
    QString address_, name_;
    std::unique_ptr<QDBusConnection> bus_;
};

// The portal's appearance setting, on a private bus, changed on request.
class FakePortal {
public:
    // Returns once the script has printed ready, or when that failed, which tests check with
    // ready(). The bus must outlive the portal, so tests declare it first.
    FakePortal(const PrivateBus& bus, uint scheme, bool readOnly = false) {
        QStringList args{QStringLiteral(QUILLORA_FAKE_PORTAL), bus.address(), QString::number(scheme)};
        if (readOnly) args << QStringLiteral("--read-only");
        process_.start(QStringLiteral("/usr/bin/python3"), args);
        ready_ = waitForLine(process_, "ready");
    }
    ~FakePortal() {
        // Closing the input gives the script its end of file; if it is still running after the
        // guard, it is killed.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(kGuardMs)) process_.kill();
    }
    bool ready() const { return ready_; }
    // Sends one number per line: 1 for dark, 2 for light, 0 for no preference. It waits for the
    // bytes to be written, not for the portal to announce the value, so callers wait for
    // darkChanged.
    void set(uint scheme) {
        process_.write(QByteArray::number(scheme) + '\n');
        process_.waitForBytesWritten(kGuardMs);
    }
    QString errors() { return QString::fromUtf8(process_.readAllStandardError()); }

private:
    QProcess process_;
    bool ready_ = false;
};

bool isDark(const QColor& window) { return window.lightnessF() < 0.5; }

class ColorSchemeTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(config.isValid());
    }
    void TearDown() override {
        WindowTest::TearDown();
        // The application's palette outlives the test, and a ColorScheme installs its own there;
        // an empty palette gives the platform's back for the next test.
        QGuiApplication::setPalette(QPalette());
    }
    ColorScheme::GtkPlace gtk(const QByteArray& ini, const QString& theme = {}) {
        ColorScheme::GtkPlace place;
        place.settingsFile = config.filePath(QStringLiteral("gtk-3.0/settings.ini"));
        place.themeVariable = theme;
        QDir().mkpath(config.filePath(QStringLiteral("gtk-3.0")));
        QFile file(place.settingsFile);
        // Null and empty differ here: a null array removes the file an earlier case left, while
        // any other content replaces it whole.
        if (ini.isNull()) file.remove();
        else if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(ini);
        return place;
    }
    // The colour a window's controls are drawn on.
    static QColor windowColour(QObject* window) {
        auto* palette = qvariant_cast<QObject*>(window->property("palette"));
        return palette ? palette->property("window").value<QColor>() : QColor();
    }

    QTemporaryDir config;
};

TEST_F(ColorSchemeTest, TheStartFollowsThePortalThenGtkThenThePlatform) {
    constexpr const char* kGtkDark = "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    struct Case {
        const char* what;
        std::optional<uint> portal;  // none: no portal on the bus
        bool oldPortal;
        QByteArray ini;
        QString theme;
        bool dark;
        ColorScheme::Source source;
    };
    // The first source with an opinion decides. A portal's 0 passes the question on, so with GTK's
    // dark file the result is dark from Gtk. GTK counts only when it asks for dark: a 0, a key in
    // another section or plain Adwaita ends at Platform, where light is expected, so the
    // platform's palette must be light in this run.
    const Case cases[] = {
        {"portal prefers dark", 1u, false, QByteArray(), {}, true, ColorScheme::Source::Portal},
        {"portal prefers light over GTK's dark", 2u, false, kGtkDark, {}, false, ColorScheme::Source::Portal},
        {"portal without preference leaves it to GTK", 0u, false, kGtkDark, {}, true, ColorScheme::Source::Gtk},
        {"portal older than version 2", 1u, true, QByteArray(), {}, true, ColorScheme::Source::Portal},
        {"GTK settings prefer dark", std::nullopt, false, kGtkDark, {}, true, ColorScheme::Source::Gtk},
        {"GTK settings say true", std::nullopt, false, "[Settings]\ngtk-application-prefer-dark-theme = true\n", {},
         true, ColorScheme::Source::Gtk},
        {"GTK settings say no", std::nullopt, false, "[Settings]\ngtk-application-prefer-dark-theme=0\n", {}, false,
         ColorScheme::Source::Platform},
        {"the key outside GTK's section", std::nullopt, false, "[Other]\ngtk-application-prefer-dark-theme=1\n", {},
         false, ColorScheme::Source::Platform},
        {"GTK theme variable ends in :dark", std::nullopt, false, QByteArray(), QStringLiteral("Adwaita:dark"), true,
         ColorScheme::Source::Gtk},
        {"GTK theme variable without a variant", std::nullopt, false, QByteArray(), QStringLiteral("Adwaita"), false,
         ColorScheme::Source::Platform},
    };
    // One bus serves all cases, but the portal and the scheme are made anew in each. They go in
    // reverse order at the end of a turn, and the portal's destructor waits for its process, so
    // the next one does not meet it on the bus.
    PrivateBus bus;
    ASSERT_TRUE(bus.connection().isConnected()) << "no private bus";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakePortal> portal;
        if (c.portal) {
            portal = std::make_unique<FakePortal>(bus, *c.portal, c.oldPortal);
            ASSERT_TRUE(portal->ready()) << portal->errors().toStdString();
        }
        ColorScheme scheme(bus.connection(), gtk(c.ini, c.theme));
        EXPECT_EQ(scheme.dark(), c.dark);
        EXPECT_EQ(scheme.source(), c.source);
        // Installed on the application before any window is made.
        EXPECT_EQ(isDark(QGuiApplication::palette().color(QPalette::Window)), c.dark);
    }
    // No session bus at all.
    ColorScheme scheme(QDBusConnection(QStringLiteral("no bus")), gtk(QByteArray()));
    // A name that was never registered gives an unconnected QDBusConnection, and the null ini
    // removes the file, so neither portal nor GTK can answer.
    EXPECT_FALSE(scheme.dark());
    EXPECT_EQ(scheme.source(), ColorScheme::Source::Platform);
}

TEST_F(ColorSchemeTest, APortalChangeReachesOpenWindowsAndLaterOnes) {
    PrivateBus bus;
    ASSERT_TRUE(bus.connection().isConnected()) << "no private bus";
    FakePortal portal(bus, 2);
    ASSERT_TRUE(portal.ready()) << portal.errors().toStdString();
    ColorScheme scheme(bus.connection(), gtk(QByteArray()));
    ASSERT_FALSE(scheme.dark());
    open();
    ASSERT_FALSE(isDark(windowColour(window())));
    const QColor lightOthers = themeColour("others");

    QSignalSpy changed(&scheme, &ColorScheme::darkChanged);
    portal.set(1);
    ASSERT_TRUE(changed.wait(kGuardMs)) << portal.errors().toStdString();
    EXPECT_TRUE(scheme.dark());
    EXPECT_TRUE(isDark(windowColour(window())));
    EXPECT_TRUE(isDark(QGuiApplication::palette().color(QPalette::Window)));
    // The views' shades follow: a lighter orange on the dark window.
    EXPECT_GT(themeColour("others").lightnessF(), lightOthers.lightnessF());
    EXPECT_LT(meanLuminance(stillFrame(window())), 0.2) << "the open window did not turn dark";

    // The settings window, made after the change, starts dark.
    model->setShowSettings(true);
    QWindow* settings = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == QLatin1String("settingsWindow") && w->isVisible()) settings = w;
        return settings != nullptr;
    }, 5s));
    EXPECT_TRUE(isDark(windowColour(settings)));

    // And back.
    portal.set(2);
    // Waits for a new emission; the one already recorded for the change to dark does not satisfy
    // it.
    ASSERT_TRUE(changed.wait(kGuardMs));
    EXPECT_FALSE(scheme.dark());
    EXPECT_FALSE(isDark(windowColour(window())));
    EXPECT_FALSE(isDark(windowColour(settings)));
    EXPECT_EQ(themeColour("others"), lightOthers);
}

TEST_F(ColorSchemeTest, AChangeOfGtksSettingsIsFollowedWithoutAPortal) {
    ColorScheme scheme(QDBusConnection(QStringLiteral("no bus")), gtk("[Settings]\ngtk-theme-name=Adwaita\n"));
    ASSERT_FALSE(scheme.dark());
    QSignalSpy changed(&scheme, &ColorScheme::darkChanged);
    // Written the way editors do: a new file put in place of the old.
    const QString file = config.filePath(QStringLiteral("gtk-3.0/settings.ini"));
    QFile next(file + QStringLiteral(".new"));
    ASSERT_TRUE(next.open(QIODevice::WriteOnly));
    next.write("[Settings]\ngtk-application-prefer-dark-theme=1\n");
    next.close();
    // QFile::rename does not overwrite, so the old file goes first. For a moment the path names
    // nothing, and a watch tied to the old file ends there; the scheme still has to notice the new
    // one.
    QFile::remove(file);
    ASSERT_TRUE(QFile::rename(next.fileName(), file));
    ASSERT_TRUE(changed.wait(kGuardMs));
    EXPECT_TRUE(scheme.dark());
    EXPECT_EQ(scheme.source(), ColorScheme::Source::Gtk);
}

}  // namespace
}  // namespace quillora::test
