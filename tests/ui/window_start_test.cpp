// The real executable started under an X server (Xvfb), again and again: every start shows its
// window, and SIGTERM ends it cleanly and frees the library. Each start has a library, runtime
// folder and settings of its own; a start counts as hung when no window appears within a
// generous guard.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/instance_lock.h"
#include "app/support/model_harness.h"
#include "core/library_store.h"

namespace quillora {
namespace {

using namespace test;

constexpr int kStarts = 100;
constexpr int kAtOnce = 5;
// Failure guards only: on a busy machine a start can take tens of seconds.
constexpr int kWindowGuardMs = 180'000;
constexpr int kExitGuardMs = 60'000;

// An X server of its own, on a display number it picks itself.
class XServer {
public:
    explicit XServer(const QString& screen) {
        process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                                QStringLiteral("0"), screen, QStringLiteral("-nolisten"),
                                                QStringLiteral("tcp")});
        // The server writes its display number once it accepts clients.
        while (process_.waitForReadyRead(kWindowGuardMs)) {
            out_ += process_.readAllStandardOutput();
            if (out_.contains('\n')) break;
        }
        display_ = QStringLiteral(":") + QString::fromLatin1(out_.trimmed());
    }
    ~XServer() {
        process_.terminate();
        process_.waitForFinished(kExitGuardMs);
    }
    bool running() const { return process_.state() == QProcess::Running && out_.contains('\n'); }
    QString display() const { return display_; }

private:
    QProcess process_;
    QByteArray out_;
    QString display_;
};

// One start of the application on a fresh copy of a small library.
struct Start {
    QTemporaryDir base;
    QProcess app;
    QProcess finder;  // xdotool, waiting for the application's visible window
    QProcessEnvironment finderEnv;
    QString library() const { return base.filePath(QStringLiteral("Library")); }
};

void writeLibrary(const std::filesystem::path& root) {
    Transcript meeting;
    meeting.title = "Weekly planning call";
    meeting.source = SourceKind::meeting;
    meeting.created = Date{1000};
    meeting.duration = 1860;
    meeting.segments = segmentsOf({"Good morning, everyone.", "Shall we start with the budget?"}, Speaker::me);
    meeting.segments[1].speaker = Speaker::others;
    LibraryStore(root).save(meeting);
    Transcript pending;
    pending.title = "Voice memo";
    pending.created = Date{2000};
    pending.duration = 42;
    pending.needsTranscription = true;
    LibraryStore(root).save(pending);
}

class WindowStart : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApp(); }

    std::unique_ptr<Start> launch(const XServer& x, const QStringList& extraEnvironment = {}) {
        auto s = std::make_unique<Start>();
        EXPECT_TRUE(s->base.isValid());
        writeLibrary(s->library().toStdString());
        const QString runtime = s->base.filePath(QStringLiteral("run"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QUILLORA_LIBRARY"), s->library());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), s->base.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), s->base.filePath(QStringLiteral("data")));
        // No session bus: nothing is started on its behalf and no desktop setting leaks in.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        for (const QString& pair : extraEnvironment) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        s->app.setProcessEnvironment(env);
        s->app.start(QStringLiteral(QUILLORA_EXECUTABLE), {});
        EXPECT_TRUE(s->app.waitForStarted()) << s->app.errorString().toStdString();

        s->finderEnv = QProcessEnvironment::systemEnvironment();
        s->finderEnv.insert(QStringLiteral("DISPLAY"), x.display());
        find(*s);
        return s;
    }

    static void find(Start& s) {
        s.finder.setProcessEnvironment(s.finderEnv);
        s.finder.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                                   QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                   QString::number(s.app.processId())});
        EXPECT_TRUE(s.finder.waitForStarted()) << "xdotool: " << s.finder.errorString().toStdString();
    }

    // The window's id once it is shown, "" when none appeared within the guard. A search gives up
    // when a window it looks at is destroyed meanwhile (other starts come and go), so it is
    // started again while the application runs.
    static QString windowOf(Start& s) {
        QElapsedTimer guard;
        guard.start();
        for (;;) {
            const qint64 left = kWindowGuardMs - guard.elapsed();
            if (left <= 0 || !s.finder.waitForFinished(int(left))) {
                s.finder.kill();
                s.finder.waitForFinished();
                return {};
            }
            const QString id = QString::fromLatin1(s.finder.readAllStandardOutput()).section('\n', 0, 0).trimmed();
            if (!id.isEmpty()) return id;
            if (s.app.state() != QProcess::Running) return {};
            find(s);
        }
    }

    static QString geometryOf(const XServer& x, const QString& window) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x.display());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
        p.waitForFinished(kExitGuardMs);
        return QString::fromLatin1(p.readAllStandardOutput());
    }

    // SIGTERM goes through the quit controller: a clean exit that frees the library.
    static void stop(Start& s, std::vector<std::string>& problems) {
        s.app.terminate();
        if (!s.app.waitForFinished(kExitGuardMs)) {
            problems.push_back("SIGTERM did not end it; stderr: " + s.app.readAllStandardError().toStdString());
            s.app.kill();
            s.app.waitForFinished();
            return;
        }
        if (s.app.exitStatus() != QProcess::NormalExit || s.app.exitCode() != 0)
            problems.push_back("exit " + std::to_string(s.app.exitCode()) + "; stderr: " +
                               s.app.readAllStandardError().toStdString());
        else if (!InstanceLock(s.library().toStdString()).acquired())
            problems.push_back("the library stayed locked after the exit");
    }
};

TEST_F(WindowStart, EveryStartShowsTheWindowAndEndsOnSigterm) {
    XServer x(QStringLiteral("1440x900x24"));
    ASSERT_TRUE(x.running()) << "Xvfb did not start";

    int windows = 0;
    std::vector<std::string> problems;
    for (int first = 0; first < kStarts; first += kAtOnce) {
        std::vector<std::unique_ptr<Start>> batch;
        for (int i = first; i < std::min(kStarts, first + kAtOnce); ++i) batch.push_back(launch(x));
        for (auto& s : batch) {
            if (!windowOf(*s).isEmpty()) ++windows;
            else problems.push_back("no window; stderr: " + s->app.readAllStandardError().toStdString());
            stop(*s, problems);
        }
    }
    EXPECT_EQ(windows, kStarts) << (kStarts - windows) << " of " << kStarts << " starts showed no window";
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

TEST_F(WindowStart, TheFirstWindowFitsASmallScreen) {
    // 1440 × 900 at a scale factor of 2 leaves 720 × 450 for windows, less than the usual size.
    XServer x(QStringLiteral("1440x900x24"));
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    auto s = launch(x, {QStringLiteral("QT_SCALE_FACTOR=2")});
    const QString window = windowOf(*s);
    ASSERT_FALSE(window.isEmpty()) << s->app.readAllStandardError().toStdString();

    // "Window 123\n  Position: 0,0 (screen: 0)\n  Geometry: 1440x900\n", in device pixels.
    const QString geometry = geometryOf(x, window);
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+).*Geometry: (\\d+)x(\\d+)"),
                                                         QRegularExpression::DotMatchesEverythingOption)
                                          .match(geometry);
    ASSERT_TRUE(m.hasMatch()) << geometry.toStdString();
    const int x0 = m.captured(1).toInt(), y0 = m.captured(2).toInt();
    const int width = m.captured(3).toInt(), height = m.captured(4).toInt();
    EXPECT_GE(x0, 0) << geometry.toStdString();
    EXPECT_GE(y0, 0) << geometry.toStdString();
    EXPECT_LE(x0 + width, 1440) << geometry.toStdString();
    EXPECT_LE(y0 + height, 900) << geometry.toStdString();
    // Still a usable window, not a sliver.
    EXPECT_GE(width, 1440 / 2) << geometry.toStdString();
    EXPECT_GE(height, 900 / 2) << geometry.toStdString();

    std::vector<std::string> problems;
    stop(*s, problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace quillora
