// One instance per library: the launch's file arguments, the library lock across processes and
// the hand-over socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "app/launch_arguments.h"
#include "engine_qt/support/qt_app.h"

namespace quillora {
namespace {

using namespace test;
using namespace std::chrono_literals;

// ---- file arguments ---------------------------------------------------------------------

struct ArgumentCase {
    const char* fault;
    QStringList arguments;
    QStringList expected;  // "WD" stands for the working folder
};

TEST(LaunchArguments, FileArgumentsBecomeAbsolutePaths) {
    QTemporaryDir wd;
    ASSERT_TRUE(wd.isValid());
    const QString w = QDir(wd.path()).canonicalPath();
    auto at = [&](const QString& p) { return w + QLatin1Char('/') + p; };
    const ArgumentCase cases[] = {
        {"a relative path is handed over relative to another process's folder", {"talk.m4a"}, {at("talk.m4a")}},
        {"a sub-folder's '..' is kept in the path", {"a/../b/c.wav"}, {at("b/c.wav")}},
        {"an absolute path is changed", {"/srv/x y.mp3"}, {"/srv/x y.mp3"}},
        {"a file:// URL is handed over as a URL", {"file:///tmp/a%20b.wav"}, {"/tmp/a b.wav"}},
        {"file://localhost is not this computer", {"file://localhost/tmp/c.wav"}, {"/tmp/c.wav"}},
        {"another computer's file URL is taken as local", {"file://server/tmp/c.wav"}, {}},
        {"an http URL is treated as a file", {"http://example.com/a.mp3", "https://x/y"}, {}},
        {"a mailto URL is treated as a file", {"mailto:a@b.c"}, {}},
        {"options are treated as files", {"--verbose", "-", "-x"}, {}},
        {"Qt's option value is taken for a file", {"-platform", "offscreen", "-style=Fusion", "a.wav"}, {at("a.wav")}},
        {"the order or a missing file is lost", {"z.wav", "/nope/missing.ogg", "a.wav"},
         {at("z.wav"), "/nope/missing.ogg", at("a.wav")}},
        {"an empty argument becomes the folder", {""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(LaunchArguments::openedFiles(c.arguments, w), c.expected);
    }
}

TEST(LaunchArguments, AFileWhoseNameLooksLikeAUrlIsStillAFile) {
    QTemporaryDir wd;
    const QString w = QDir(wd.path()).canonicalPath();
    QFile file(w + QStringLiteral("/notes:draft.wav"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(LaunchArguments::openedFiles({"notes:draft.wav", "notes:other.wav"}, w),
              QStringList{w + QStringLiteral("/notes:draft.wav")});
}

// ---- the library lock -------------------------------------------------------------------

// `flock(1)` on the lock file in another process: its exit code says whether it got the lock.
int lockFromChild(const std::filesystem::path& root) {
    return QProcess::execute(QStringLiteral("flock"),
                             {QStringLiteral("-n"), QString::fromStdString((root / InstanceLock::kFileName).string()),
                              QStringLiteral("true")});
}

TEST(InstanceLock, OneHolderPerLibraryAcrossProcesses) {
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString() + "/Library";  // missing yet: made
    {
        InstanceLock first(root);
        ASSERT_TRUE(first.acquired()) << first.error();
        EXPECT_TRUE(std::filesystem::is_directory(root));
        EXPECT_EQ(first.root(), std::filesystem::canonical(root));

        // Same process, second open: flock is per open file description.
        InstanceLock again(root);
        EXPECT_EQ(again.state(), InstanceLock::State::Held);
        // Another spelling of the same folder is the same library.
        InstanceLock spelled(root / ".." / "Library");
        EXPECT_EQ(spelled.state(), InstanceLock::State::Held);
        EXPECT_EQ(spelled.root(), first.root());
        // Another process.
        EXPECT_EQ(lockFromChild(root), 1) << "a child process got the library while it was held";

        // Another library is another instance.
        InstanceLock other(dir.path().toStdString() + "/Other");
        EXPECT_TRUE(other.acquired()) << other.error();
    }
    // Released with its holder.
    EXPECT_EQ(lockFromChild(root), 0);
    InstanceLock after(root);
    EXPECT_TRUE(after.acquired());
}

TEST(InstanceLock, HeldByAnotherProcess) {
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    QProcess holder;
    // -o: the lock stays with flock itself, not with its command, so killing flock frees it.
    holder.start(QStringLiteral("flock"), {QStringLiteral("-o"), QString::fromStdString((root / InstanceLock::kFileName).string()),
                                           QStringLiteral("sleep"), QStringLiteral("30")});
    ASSERT_TRUE(holder.waitForStarted());
    bool held = false;
    for (int i = 0; i < 50 && !held; ++i) {
        held = InstanceLock(root).state() == InstanceLock::State::Held;
        if (!held) QThread::msleep(50);
    }
    EXPECT_TRUE(held);
    holder.kill();
    holder.waitForFinished();
    EXPECT_TRUE(InstanceLock(root).acquired());
}

TEST(InstanceLock, AnUnusableRootFailsWithASentence) {
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    InstanceLock lock(dir.path().toStdString() + "/file");  // a file where the folder should be
    EXPECT_EQ(lock.state(), InstanceLock::State::Failed);
    EXPECT_NE(lock.error().find(".quillora.lock"), std::string::npos) << lock.error();
}

// ---- the socket -------------------------------------------------------------------------

class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        ASSERT_TRUE(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
        name_ = InstanceChannel::nameFor(library_.path().toStdString());
        ASSERT_FALSE(name_.isEmpty());
    }
    // Sends from another thread: the sender blocks, the server answers from this event loop.
    std::unique_ptr<QThread> sendLater(const QStringList& files, bool* sent, int timeoutMs = 3000) {
        std::unique_ptr<QThread> t(QThread::create([=, name = name_] {
            *sent = InstanceChannel(name).sendToRunning(files, timeoutMs);
        }));
        t->start();
        return t;
    }
    QTemporaryDir runtime_, library_;
    QString name_;
};

TEST_F(InstanceChannelTest, NamesArePrivateAndPerLibrary) {
    const QString folder = QFileInfo(name_).path();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(folder.startsWith(runtime_.path()));
    QTemporaryDir other;
    EXPECT_NE(InstanceChannel::nameFor(other.path().toStdString()), name_);
    EXPECT_EQ(InstanceChannel::nameFor(library_.path().toStdString()), name_);

    // A folder that is someone else's link is refused, not followed.
    QTemporaryDir hostile;
    QDir(runtime_.path()).rmdir(QStringLiteral("quillora"));
    ASSERT_TRUE(QFile::link(hostile.path(), runtime_.path() + QStringLiteral("/quillora")));
    QString error;
    EXPECT_TRUE(InstanceChannel::nameFor(library_.path().toStdString(), &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(InstanceChannelTest, FilesHandedOverArriveOnce) {
    bool sent = true;
    {
        auto t = sendLater({"/tmp/a.mp3"}, &sent, 300);
        t->wait();
        EXPECT_FALSE(sent) << "nobody runs yet";
    }
    InstanceChannel first(name_);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    QSignalSpy raised(&first, &InstanceChannel::activationRequested);

    auto t = sendLater({"/tmp/a b.mp3", "/tmp/ü.wav", "/tmp/line\nbreak.wav"}, &sent);
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }, 5s));
    EXPECT_TRUE(sent);
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files[0][0].toStringList(), (QStringList{"/tmp/a b.mp3", "/tmp/ü.wav", "/tmp/line\nbreak.wav"}));
    EXPECT_EQ(raised.count(), 1);

    // No files: only brought forward.
    t = sendLater({}, &sent);
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }, 5s));
    EXPECT_TRUE(sent);
    EXPECT_EQ(raised.count(), 2);
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(files.count(), 1) << "the files arrived twice";

    // More than one message's worth: every file arrives, none twice.
    QStringList many;
    for (int i = 0; i < 3000; ++i) many << QStringLiteral("/tmp/recordings/a-rather-long-name-%1.wav").arg(i);
    t = sendLater(many, &sent);
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }, 5s));
    EXPECT_TRUE(sent);
    QStringList got;
    for (int i = 1; i < files.count(); ++i) got += files[i][0].toStringList();
    EXPECT_EQ(got, many);
}

TEST_F(InstanceChannelTest, ASenderWaitsForAnInstanceStillStarting) {
    InstanceChannel first(name_);
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    bool sent = false;
    auto t = sendLater({"/tmp/late.wav"}, &sent, 4000);
    waitUntil([] { return false; }, 500ms);
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }, 6s));
    EXPECT_TRUE(sent);
    EXPECT_EQ(files.count(), 1);
}

TEST_F(InstanceChannelTest, BadPeersNeitherHangNorCrashTheServer) {
    // A socket left by an instance that died does not keep the next one from listening.
    {
        InstanceChannel dead(name_);
        ASSERT_TRUE(dead.listen());
    }
    InstanceChannel first(name_);
    first.setReadTimeout(500);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    QSignalSpy raised(&first, &InstanceChannel::activationRequested);

    QLocalSocket silent, oversized, truncated;
    silent.connectToServer(name_);
    ASSERT_TRUE(silent.waitForConnected(1000));

    // A length beyond the limit is refused at once, before its body.
    oversized.connectToServer(name_);
    ASSERT_TRUE(oversized.waitForConnected(1000));
    quint32 size = qToBigEndian(quint32(InstanceChannel::kMaxMessage + 1));
    oversized.write(reinterpret_cast<const char*>(&size), 4);
    oversized.write(QByteArray(1000, 'x'));
    oversized.flush();

    // A message that says more than it sends is dropped after the read timeout.
    truncated.connectToServer(name_);
    ASSERT_TRUE(truncated.waitForConnected(1000));
    size = qToBigEndian(quint32(100));
    truncated.write(reinterpret_cast<const char*>(&size), 4);
    truncated.write("/tmp/half", 9);
    truncated.flush();

    ASSERT_TRUE(waitUntil([&] { return oversized.state() == QLocalSocket::UnconnectedState; }, 2s))
        << "an oversized message was read";

    // Meanwhile a good launch is served.
    bool sent = false;
    auto t = sendLater({"/tmp/good.wav"}, &sent);
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }, 3s)) << "the server hung on a bad peer";
    EXPECT_TRUE(sent);

    ASSERT_TRUE(waitUntil([&] {
        return silent.state() == QLocalSocket::UnconnectedState && truncated.state() == QLocalSocket::UnconnectedState;
    }, 3s)) << "a silent peer keeps its connection";
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files[0][0].toStringList(), QStringList{"/tmp/good.wav"});
    EXPECT_EQ(raised.count(), 1);
}

TEST_F(InstanceChannelTest, AFloodOfSilentPeersIsBoundedAndPasses) {
    InstanceChannel first(name_);
    first.setReadTimeout(3000);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    std::vector<std::unique_ptr<QLocalSocket>> peers;
    for (int i = 0; i < InstanceChannel::kMaxConnections + 4; ++i) {
        peers.push_back(std::make_unique<QLocalSocket>());
        peers.back()->connectToServer(name_);
        ASSERT_TRUE(peers.back()->waitForConnected(1000));
    }
    auto dropped = [&] {
        return std::count_if(peers.begin(), peers.end(),
                             [](const auto& p) { return p->state() == QLocalSocket::UnconnectedState; });
    };
    // Those beyond the bound are turned away at once, the others at their read timeout.
    EXPECT_TRUE(waitUntil([&] { return dropped() == 4; }, 2000ms)) << dropped();
    EXPECT_TRUE(waitUntil([&] { return dropped() == long(peers.size()); }, 6s)) << dropped();
    bool sent = false;
    auto t = sendLater({"/tmp/after.wav"}, &sent);
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }, 3s));
    EXPECT_TRUE(sent);
    EXPECT_EQ(files.count(), 1);
}

}  // namespace
}  // namespace quillora
