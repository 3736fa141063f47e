// A second `quillora` on the same library, with the real executable: it hands its files over
// and leaves the library alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "app/support/audio_files.h"
#include "engine_qt/support/qt_app.h"

namespace quillora {
namespace {

using namespace test;
using namespace std::chrono_literals;

namespace fs = std::filesystem;
using Snapshot = std::map<QString, QByteArray>;
using Paths = std::vector<fs::path>;

// Every file and folder under `root`, with its bytes.
Snapshot snapshot(const QString& root) {
    Snapshot files;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        files[QDir(root).relativeFilePath(path)] =
            it.fileInfo().isDir() ? QByteArray("<folder>") : (f.open(QIODevice::ReadOnly) ? f.readAll() : "<unreadable>");
    }
    return files;
}

class InstanceLaunch : public ::testing::Test {
protected:
    // By bytes: Qt cannot remove a file whose name is not valid text.
    ~InstanceLaunch() override {
        std::error_code ec;
        fs::remove_all(base_.path().toStdString(), ec);
    }
    void SetUp() override {
        ensureQtApp();
        ASSERT_TRUE(base_.isValid());
        root_ = base_.filePath(QStringLiteral("Library"));
        runtime_ = base_.filePath(QStringLiteral("run"));
        incoming_ = base_.filePath(QStringLiteral("in"));
        ASSERT_TRUE(QDir().mkpath(incoming_));
        ASSERT_TRUE(QDir().mkpath(runtime_));
        QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // An unfinished recording: what a second instance's recovery would take over.
        recording_ = QDir(root_).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        ASSERT_TRUE(QDir().mkpath(recording_));
        writeTrack((recording_ + QStringLiteral("/recording.caf")).toStdString(), 3.0);
        writeTrack((incoming_ + QStringLiteral("/clip.wav")).toStdString(), 1.0);
        // The channel's name as the executable derives it.
        qputenv("XDG_RUNTIME_DIR", runtime_.toUtf8());

        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env_.insert(QStringLiteral("QUILLORA_LIBRARY"), root_);
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), base_.filePath(QStringLiteral("config")));
        env_.insert(QStringLiteral("XDG_DATA_HOME"), base_.filePath(QStringLiteral("data")));
    }

    // `inChild` runs in the new process before the executable starts.
    std::unique_ptr<QProcess> launch(const QStringList& arguments, const std::function<void()>& inChild = {}) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env_);
        if (inChild) p->setChildProcessModifier(inChild);
        p->setWorkingDirectory(incoming_);
        p->start(QStringLiteral(QUILLORA_EXECUTABLE), arguments);
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }
    // A launch with one argument given as raw bytes (QProcess would pass its arguments as text):
    // the shell's printf makes them from octal escapes.
    std::unique_ptr<QProcess> launchRaw(const std::string& argument) {
        QString escaped;
        for (unsigned char c : argument) escaped += QStringLiteral("\\%1").arg(unsigned(c), 3, 8, QLatin1Char('0'));
        QProcessEnvironment env = env_;
        env.insert(QStringLiteral("RAW_ARGUMENT"), escaped);
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(incoming_);
        p->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$(printf \"$RAW_ARGUMENT\")\""),
                                             QStringLiteral(QUILLORA_EXECUTABLE)});
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }
    // Waits with the event loop running (this process may be the one answering).
    static bool finished(QProcess& p, std::chrono::milliseconds limit) {
        return waitUntil([&] { return p.state() == QProcess::NotRunning; }, limit);
    }

    QTemporaryDir base_;
    QString root_, runtime_, incoming_, recording_;
    QProcessEnvironment env_;
};

TEST_F(InstanceLaunch, ASecondProcessOnTheSameLibraryLeavesEverythingAlone) {
    // This test holds the library as a running instance would.
    InstanceLock lock(root_.toStdString());
    ASSERT_TRUE(lock.acquired());
    const Snapshot before = snapshot(root_);
    ASSERT_TRUE(before.count(QDir(root_).relativeFilePath(recording_) + QStringLiteral("/recording.caf")));

    // Nobody answers: it says why and fails, within a few seconds.
    auto second = launch({QStringLiteral("clip.wav")});
    ASSERT_TRUE(finished(*second, 15s));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_NE(second->exitCode(), 0);
    const QString said = QString::fromUtf8(second->readAllStandardError());
    EXPECT_TRUE(said.contains(QStringLiteral("another Quillora is using the library"))) << said.toStdString();
    EXPECT_EQ(snapshot(root_), before) << "the second process touched the library";

    // Somebody answers: the files go over once, as absolute paths, and the second leaves with 0.
    InstanceChannel channel(InstanceChannel::nameFor(lock.root()));
    ASSERT_TRUE(channel.listen());
    QSignalSpy files(&channel, &InstanceChannel::filesReceived);
    second = launch({QStringLiteral("clip.wav"), QStringLiteral("--new-window"), QStringLiteral("https://example.com/a.mp3"),
                     QStringLiteral("file://") + incoming_ + QStringLiteral("/other%20take.wav")});
    ASSERT_TRUE(finished(*second, 15s));
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
    ASSERT_EQ(files.count(), 1);
    const fs::path in = incoming_.toStdString();
    EXPECT_EQ(files[0][0].value<Paths>(), (Paths{in / "clip.wav", in / "other take.wav"}));
    EXPECT_EQ(snapshot(root_), before) << "the second process touched the library";

    // A name that is not valid text goes over as the system's bytes.
    second = launchRaw("bad\xff\xfe name.wav");
    ASSERT_TRUE(finished(*second, 15s));
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
    ASSERT_EQ(files.count(), 2);
    EXPECT_EQ(files[1][0].value<Paths>(), Paths{in / "bad\xff\xfe name.wav"});
}

// Whether the library holds a transcript whose stored text contains `text`, with its audio read.
// The running instance listens: a connection is taken (by the kernel, if the instance is
// busy). The socket's file alone comes a moment before the instance listens on it.
bool listening(const QString& socket) {
    QLocalSocket probe;
    probe.connectToServer(socket);
    const bool taken = probe.waitForConnected(1000);
    probe.abort();
    return taken;
}

bool imported(const QString& root, const QByteArray& text) {
    for (const auto& [path, bytes] : snapshot(root))
        if (path.endsWith(QStringLiteral("transcript.json")) && bytes.contains(text) && bytes.contains("\"audioFile\""))
            return true;
    return false;
}

TEST_F(InstanceLaunch, TheRunningApplicationTakesASecondLaunchsFiles) {
    // Names that are not valid text, opened from the command line and handed over.
    writeTrack(incoming_.toStdString() + "/bad\xff first.wav", 1.0);
    writeTrack(incoming_.toStdString() + "/bad\xfe second.wav", 1.0);
    auto first = launchRaw("bad\xff first.wav");
    // Running once it holds the library and answers on its socket.
    const QString socket = InstanceChannel::nameFor(InstanceLock(root_.toStdString()).root());
    ASSERT_TRUE(waitUntil([&] {
        return listening(socket) || first->state() == QProcess::NotRunning;
    }, 20s));
    ASSERT_EQ(first->state(), QProcess::Running) << first->readAllStandardError().toStdString();
    EXPECT_EQ(InstanceLock(root_.toStdString()).state(), InstanceLock::State::Held);
    // Done starting once its own file is in the library: a launch meanwhile would find it too
    // busy to answer within the launch's time on a loaded machine.
    ASSERT_TRUE(waitUntil([&] { return imported(root_, QByteArray("bad\uFFFD first")); }, 60s))
        << "the first instance did not import its own file";

    std::vector<std::unique_ptr<QProcess>> seconds;
    seconds.push_back(launch({QStringLiteral("clip.wav")}));
    seconds.push_back(launchRaw("bad\xfe second.wav"));
    for (auto& second : seconds) {
        ASSERT_TRUE(finished(*second, 15s));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
    }
    EXPECT_EQ(first->state(), QProcess::Running);

    // The imports made from the files show up in the running instance's library, the names
    // shown with a replacement character and the sound read by the real name.
    for (const char* name : {"clip", "bad\uFFFD first", "bad\uFFFD second"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(waitUntil([&] { return imported(root_, QByteArray(name)); }, 30s))
            << "the running instance did not import the file";
    }

    first->terminate();  // SIGTERM: the quit controller's way out
    ASSERT_TRUE(finished(*first, 30s));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    // The lock went with it.
    EXPECT_TRUE(InstanceLock(root_.toStdString()).acquired());
}

TEST_F(InstanceLaunch, ALaunchThatGetsNoConfirmationDoesNotClaimNothingChanged) {
    auto first = launch({});
    const QString socket = InstanceChannel::nameFor(InstanceLock(root_.toStdString()).root());
    ASSERT_TRUE(waitUntil([&] { return listening(socket) || first->state() == QProcess::NotRunning; }, 20s));
    ASSERT_EQ(first->state(), QProcess::Running) << first->readAllStandardError().toStdString();

    // The running one is stopped (swapped out, debugged): the kernel still takes the message.
    ASSERT_EQ(::kill(pid_t(first->processId()), SIGSTOP), 0);
    auto second = launch({QStringLiteral("clip.wav")});
    ASSERT_TRUE(finished(*second, 60s));
    ::kill(pid_t(first->processId()), SIGCONT);
    EXPECT_EQ(second->exitCode(), 1);
    const std::string said = second->readAllStandardError().toStdString();
    EXPECT_NE(said.find("It did not confirm within 5 s; it may still import the files."), std::string::npos) << said;
    EXPECT_EQ(said.find("Nothing was changed"), std::string::npos) << said;

    // And so it does, once it runs again.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& [path, bytes] : snapshot(root_))
            if (path.endsWith(QStringLiteral("transcript.json")) && bytes.contains("clip")) return true;
        return false;
    }, 60s)) << "the message the launch delivered was lost";

    first->terminate();
    ASSERT_TRUE(finished(*first, 30s));
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
}

// The names deleted from one folder, as they go.
class Deletions {
public:
    explicit Deletions(const QString& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_DELETE);
    }
    ~Deletions() {
        if (fd_ >= 0) ::close(fd_);
    }
    Deletions(const Deletions&) = delete;
    Deletions& operator=(const Deletions&) = delete;

    // Waits for one whose name starts with `prefix`; false after the guard.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds guard) {
        const auto end = std::chrono::steady_clock::now() + guard;
        alignas(inotify_event) char buffer[4096];
        while (fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, int(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0) return true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

// When each file under `root` last changed.
std::map<QString, fs::file_time_type> changeTimes(const QString& root) {
    std::map<QString, fs::file_time_type> times;
    for (const auto& [path, bytes] : snapshot(root)) times[path] = fs::last_write_time(fs::path((root + '/' + path).toStdString()));
    return times;
}

// A take cut off by a crash that its recovery cannot save (the disk is full to this process):
// the failed save is for a person at the window to read, but SIGTERM has nobody to read it and
// still ends the application. The take is left as it was, and the next start recovers it.
TEST_F(InstanceLaunch, SigtermEndsItWhenTheRecoveredTakeCannotBeSaved) {
    const Snapshot take = snapshot(recording_);
    const auto times = changeTimes(recording_);
    Deletions deletions(recording_);
    auto first = launch({}, [] {
        std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    // The transcript's file is written aside first and that copy removed when the write fails.
    ASSERT_TRUE(deletions.waitFor(".transcript.json.", 120s))
        << "the recovered take's save never failed: " << first->readAllStandardError().toStdString();
    ASSERT_EQ(first->state(), QProcess::Running);

    first->terminate();
    ASSERT_TRUE(finished(*first, 60s)) << "SIGTERM was held";
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    EXPECT_EQ(snapshot(recording_), take) << "the take's files changed";
    EXPECT_EQ(changeTimes(recording_), times) << "the take's files were written";

    auto next = launch({});
    EXPECT_TRUE(waitUntil([&] { return imported(root_, QByteArray("Recovered recording")); }, 60s))
        << "the next start did not recover the take";
    next->terminate();
    ASSERT_TRUE(finished(*next, 60s));
    EXPECT_EQ(next->exitCode(), 0) << next->readAllStandardError().toStdString();
}

}  // namespace
}  // namespace quillora
