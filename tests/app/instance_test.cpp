// One instance per library: the launch's file arguments, the library lock across processes and
// the hand-over socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <QDir>
#include <QLocalServer>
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
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// ---- file arguments ---------------------------------------------------------------------

struct ArgumentCase {
    // Names the fault a failing case would reveal; SCOPED_TRACE prints it, since the loop runs
    // every case through the same assertion.
    const char* fault;
    std::vector<std::string> arguments;
    std::vector<std::string> expected;  // relative ones are under the working folder
};

TEST(LaunchArguments, FileArgumentsBecomeAbsolutePaths) {
    QTemporaryDir wd;
    ASSERT_TRUE(wd.isValid());
    // Made canonical so that a linked temporary folder cannot make the expected paths differ in
    // spelling from the results.
    const fs::path w = fs::canonical(wd.path().toStdString());
    // Each case gives the whole expected list, so an argument that must be dropped shows as a
    // missing entry: "-platform", "offscreen", "-style=Fusion", "a.wav" must leave just a.wav. The
    // byte escapes in the names are followed by characters that are not hex digits, because a hex
    // escape swallows every hex digit after it.
    const ArgumentCase cases[] = {
        {"a relative path is handed over relative to another process's folder", {"talk.m4a"}, {"talk.m4a"}},
        {"a sub-folder's '..' is kept in the path", {"a/../b/c.wav"}, {"b/c.wav"}},
        {"an absolute path is changed", {"/srv/x y.mp3"}, {"/srv/x y.mp3"}},
        {"a trailing slash or dot is kept", {"/srv/x/", "d/."}, {"/srv/x", "d"}},
        {"a name that is not valid text lost its bytes", {"bad\xff\xfe name.wav", "/srv/\xc3(.mp3"},
         {"bad\xff\xfe name.wav", "/srv/\xc3(.mp3"}},
        {"a file:// URL is handed over as a URL", {"file:///tmp/a%20b.wav"}, {"/tmp/a b.wav"}},
        {"a file:// URL's encoded bytes are not the file's name", {"file:///tmp/bad%FFname.wav", "file:///tmp/%C3%BC.wav"},
         {"/tmp/bad\xffname.wav", "/tmp/\xc3\xbc.wav"}},
        {"file://localhost is not this computer", {"file://localhost/tmp/c.wav"}, {"/tmp/c.wav"}},
        {"another computer's file URL is taken as local", {"file://server/tmp/c.wav"}, {}},
        {"a relative file URL is handed over relative", {"file:c.wav"}, {}},
        {"an http URL is treated as a file", {"http://example.com/a.mp3", "https://x/y"}, {}},
        {"a mailto URL is treated as a file", {"mailto:a@b.c"}, {}},
        {"options are treated as files", {"--verbose", "-", "-x"}, {}},
        {"Qt's option value is taken for a file", {"-platform", "offscreen", "-style=Fusion", "a.wav"}, {"a.wav"}},
        {"the order or a missing file is lost", {"z.wav", "/nope/missing.ogg", "a.wav"},
         {"z.wav", "/nope/missing.ogg", "a.wav"}},
        {"an empty argument becomes the folder", {""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<fs::path> expected;
        // An expected entry with a leading slash stands as it is, any other is put under the
        // working folder: "b/c.wav" becomes w/b/c.wav. The entry must not be empty, because
        // front() reads its first character.
        for (const auto& e : c.expected) expected.push_back(e.front() == '/' ? fs::path(e) : w / e);
        // Comparing whole vectors also checks the order, and that nothing extra was let through.
        EXPECT_EQ(LaunchArguments::openedFiles(c.arguments, w), expected);
    }
}

// Both names have the shape of a URL with a scheme, but only one exists in the working folder. The
// existing file wins over the URL reading; the other is dropped, although a plain path to a
// missing file is kept in the test above.
TEST(LaunchArguments, AFileWhoseNameLooksLikeAUrlIsStillAFile) {
    QTemporaryDir wd;
    const fs::path w = fs::canonical(wd.path().toStdString());
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // openedFiles looks for it.
    std::ofstream(w / "notes:draft.wav") << "x";
    EXPECT_EQ(LaunchArguments::openedFiles({"notes:draft.wav", "notes:other.wav"}, w),
              std::vector<fs::path>{w / "notes:draft.wav"});
}

// ---- the library lock -------------------------------------------------------------------

// `flock(1)` on the lock file in another process: its exit code says whether it got the lock.
int lockFromChild(const std::filesystem::path& root) {
    // With -n, flock does not wait: it exits with 1 when the lock is held, and otherwise runs
    // "true" and passes on its 0. If the program cannot be started, execute returns a negative
    // number, which matches neither expected value, so the tests fail instead of passing by
    // accident.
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
        // The folder was created by the constructor, so it can be resolved here; root() reports
        // that resolved path and not the spelling passed in.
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

// Started as a child of this test: takes the library lock named by the variable, says so on
// its output, and keeps it until it is killed.
const bool kLockHolderChild = [] {
    const char* root = std::getenv("QUILLORA_TEST_HOLD_LOCK");
    if (!root) return false;
    InstanceLock lock{fs::path(root)};
    std::printf("%s\n", lock.acquired() ? "held" : "refused");
    // Standard output is a pipe here and so fully buffered; without the flush the line would stay
    // in the child while the parent waits for it.
    std::fflush(stdout);
    char c;
    // Blocks until standard input closes. If the parent ends without killing the child, its end of
    // the pipe closes, read returns 0 and the child does not linger with the lock.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    // Leaves without returning to the initializer, so main is not reached and no static
    // destructors run.
    std::_Exit(0);
}();

TEST(InstanceLock, HeldByAnotherProcess) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUILLORA_TEST_HOLD_LOCK"), dir.path());
    holder.setProcessEnvironment(env);
    // The link /proc/self/exe gives the absolute path of this test binary, whatever folder or name
    // it was started with. The environment must be set before start, as the child reads the
    // variable before its main.
    holder.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()), {});
    ASSERT_TRUE(holder.waitForStarted());
    // Its word, however slowly it starts; the limit only guards against a hang.
    while (!holder.canReadLine() && holder.waitForReadyRead(60000)) {
    }
    ASSERT_EQ(holder.readLine().trimmed().toStdString(), "held");
    // The temporary lock object is gone at the end of the statement, so this attempt cannot get in
    // the way of the later one.
    EXPECT_EQ(InstanceLock(root).state(), InstanceLock::State::Held);
    // The holder dies without a word (no destructor runs): the kernel frees the lock with it.
    holder.kill();
    // kill only sends the signal. The lock is free once the process is really gone, so the next
    // attempt has to wait for that.
    ASSERT_TRUE(holder.waitForFinished(60000));
    EXPECT_TRUE(InstanceLock(root).acquired());
}

TEST(InstanceLock, AnUnusableRootFailsWithASentence) {
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    InstanceLock lock(dir.path().toStdString() + "/file");  // a file where the folder should be
    EXPECT_EQ(lock.state(), InstanceLock::State::Failed);
    // The message must name the lock file, so that a user can see which path could not be used.
    EXPECT_NE(lock.error().find(".quillora.lock"), std::string::npos) << lock.error();
}

// ---- the socket -------------------------------------------------------------------------

using Outcome = InstanceChannel::Delivery::Outcome;

// Gives each test a runtime folder and a library folder of its own, so socket names from different
// tests or parallel runs do not meet. The server lives in the test's thread and senders run in a
// second one, so a test has to keep events moving while it waits for a sender.
class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        ASSERT_TRUE(runtime_.isValid());
        // Must come before nameFor, which places the socket under this folder.
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
        name_ = InstanceChannel::nameFor(library_.path().toStdString());
        ASSERT_FALSE(name_.isEmpty());
    }
    // Some tests point this variable at a temporary folder that is deleted when they end; left
    // set, it would reach the next test. XDG_RUNTIME_DIR needs no such step, because SetUp sets it
    // anew each time.
    void TearDown() override { qunsetenv("XDG_CACHE_HOME"); }
    // Sends from another thread: the sender blocks, the server answers from this event loop.
    std::unique_ptr<QThread> sendLater(const Paths& files, InstanceChannel::Delivery* out, int timeoutMs = 20000) {
        // The lambda takes copies of the files, the timeout and the name, so the thread does not
        // touch the fixture. Only the pointer to the result is shared: the target must outlive the
        // thread and may be read only after finished() has returned true.
        std::unique_ptr<QThread> t(QThread::create([=, name = name_] {
            *out = InstanceChannel(name).sendToRunning(files, timeoutMs);
        }));
        t->start();
        return t;
    }
    static bool finished(const std::unique_ptr<QThread>& t) {
        // Waits with waitUntil and not QThread::wait, which would block this thread and with it
        // the server that has to answer the sender.
        return waitUntil([&] { return t->isFinished(); }, 30s);
    }
    // Row i is the i-th emission and column 0 its first argument. The row must exist, which is why
    // callers assert the signal count first.
    static Paths received(const QSignalSpy& spy, int i) { return spy[i][0].value<Paths>(); }

    QTemporaryDir runtime_, library_;
    QString name_;
};

TEST_F(InstanceChannelTest, NamesArePrivateAndPerLibrary) {
    // The name is a full path to the socket, so its parent is the folder whose permissions keep
    // other users out.
    const QString folder = QFileInfo(name_).path();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(folder.startsWith(runtime_.path()));
    QTemporaryDir other;
    EXPECT_NE(InstanceChannel::nameFor(other.path().toStdString()), name_);
    // Asking twice must give the same name, since the sender and the running instance each work it
    // out for themselves.
    EXPECT_EQ(InstanceChannel::nameFor(library_.path().toStdString()), name_);

    // A folder that is someone else's link is refused, not followed.
    QTemporaryDir hostile;
    // rmdir removes only an empty folder. It works here because the name has been computed but
    // nothing has listened, so no socket lies in it yet.
    QDir(runtime_.path()).rmdir(QStringLiteral("quillora"));
    ASSERT_TRUE(QFile::link(hostile.path(), runtime_.path() + QStringLiteral("/quillora")));
    QString error;
    EXPECT_TRUE(InstanceChannel::nameFor(library_.path().toStdString(), &error).isEmpty());
    EXPECT_TRUE(error.startsWith(QStringLiteral("The folder "))) << error.toStdString();
}

TEST_F(InstanceChannelTest, WithoutAPrivateRuntimeFolderTheSocketLivesInTheUsersOwnCache) {
    QTemporaryDir cache, shared;
    // Writable by everyone, with the sticky bit: each user can create entries in it but not remove
    // those of others.
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);  // like /tmp
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    struct Case {
        const char* fault;
        // Without a value the variable is unset, which is a different case from being set to a bad
        // folder.
        std::optional<QString> runtime;
    };
    const Case cases[] = {
        {"no runtime folder fell back to a folder another user can take first", std::nullopt},
        {"a runtime folder everyone may write was trusted", shared.path()},
        {"a relative runtime folder was trusted", QStringLiteral("run")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        if (c.runtime) qputenv("XDG_RUNTIME_DIR", c.runtime->toUtf8());
        else qunsetenv("XDG_RUNTIME_DIR");
        const QString name = InstanceChannel::nameFor(library_.path().toStdString());
        ASSERT_FALSE(name.isEmpty());
        // The added slash makes this a test for being inside the folder; a sibling whose name
        // merely starts the same would not match.
        EXPECT_TRUE(name.startsWith(cache.path() + QLatin1Char('/'))) << name.toStdString();
        struct stat st {};
        // lstat looks at the entry itself. With stat, a link to a suitable folder elsewhere would
        // pass the checks below.
        ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(name).path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
    }
    // The channel works there.
    InstanceChannel first(InstanceChannel::nameFor(library_.path().toStdString()));
    ASSERT_TRUE(first.listen());
    InstanceChannel::Delivery d;
    auto t = std::unique_ptr<QThread>(QThread::create([&] {
        d = InstanceChannel(InstanceChannel::nameFor(library_.path().toStdString())).sendToRunning({"/tmp/a.wav"}, 20000);
    }));
    t->start();
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(d.outcome, Outcome::Taken);
}

TEST_F(InstanceChannelTest, FilesHandedOverArriveOnceByTheirBytes) {
    InstanceChannel::Delivery d;
    {
        auto t = sendLater({"/tmp/a.mp3"}, &d, 300);
        ASSERT_TRUE(finished(t));
        EXPECT_EQ(d.outcome, Outcome::NotAnswered) << "nobody runs yet";
    }
    InstanceChannel first(name_);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    QSignalSpy raised(&first, &InstanceChannel::activationRequested);

    // The names hold a space, a multi-byte character, a line break and bytes that are not valid
    // UTF-8. A protocol that split on lines or passed the names through text would change at least
    // one of them.
    const Paths sent = {"/tmp/a b.mp3", "/tmp/\xc3\xbc.wav", "/tmp/line\nbreak.wav", "/tmp/bad\xff\xfe name.wav"};
    auto t = sendLater(sent, &d);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(d.outcome, Outcome::Taken);
    EXPECT_TRUE(d.refused.empty());
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(received(files, 0), sent);
    EXPECT_EQ(raised.count(), 1);

    // No files: only brought forward.
    t = sendLater({}, &d);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(d.outcome, Outcome::Taken);
    EXPECT_EQ(raised.count(), 2);
    EXPECT_EQ(files.count(), 1) << "the files arrived twice";
}

TEST_F(InstanceChannelTest, AHandOverIsBoundedAndTheRestIsRefusedToTheSender) {
    InstanceChannel first(name_);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    Paths many;
    // About 130 kB of paths, far more than the limit on files allows. With a limit of 100, entries
    // 0 to 99 must arrive and entries 100 to 2999 come back as refused, both in their original
    // order.
    for (int i = 0; i < 3000; ++i) many.push_back("/tmp/recordings/a-rather-long-name-" + std::to_string(i) + ".wav");
    InstanceChannel::Delivery d;
    auto t = sendLater(many, &d);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(d.outcome, Outcome::Taken);
    ASSERT_EQ(files.count(), 1);
    const Paths took = received(files, 0);
    EXPECT_EQ(took, Paths(many.begin(), many.begin() + InstanceChannel::kMaxFiles));
    EXPECT_EQ(d.refused, Paths(many.begin() + InstanceChannel::kMaxFiles, many.end()));
}

// A client that writes its own message and reads the answer: what another program may send.
QByteArray exchange(const QString& name, const QByteArray& body) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(30000)) return "<no connection>";
    const quint32 size = qToBigEndian(quint32(body.size()));
    socket.write(reinterpret_cast<const char*>(&size), 4);
    socket.write(body);
    socket.flush();
    QByteArray answer;
    while (socket.waitForReadyRead(30000) || socket.bytesAvailable()) answer += socket.readAll();
    return answer;
}

TEST_F(InstanceChannelTest, OnlyAbsolutePathsAreTaken) {
    InstanceChannel first(name_);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    QByteArray answer;
    std::unique_ptr<QThread> t(QThread::create([&, name = name_] {
        // The length is passed because the body contains zero bytes, which would end a plain C
        // string at "talk.wav". The four paths with their terminators take 9 + 11 + 9 + 11 = 40
        // bytes.
        answer = exchange(name, QByteArray("talk.wav\0/tmp/a.wav\0../b.wav\0/tmp/c.wav\0", 40));
    }));
    t->start();
    ASSERT_TRUE(finished(t));
    // The answer is "k", a four-byte count of 4, then one digit for each path in the order sent: 0
    // for the two relative ones, 1 for the two taken. The literal is split so that the digits are
    // not read as part of the hex escape.
    EXPECT_EQ(answer, QByteArray("k\0\0\0\x04" "0101", 9));
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(received(files, 0), (Paths{"/tmp/a.wav", "/tmp/c.wav"}));
}

TEST_F(InstanceChannelTest, ASenderWaitsForAnInstanceStillStarting) {
    InstanceChannel first(name_);
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    InstanceChannel::Delivery d;
    // The sender's first attempts find nobody; the instance starts once they have been made.
    QLocalSocket probe;
    auto t = sendLater({"/tmp/late.wav"}, &d, 30000);
    probe.connectToServer(name_);
    // Shows that nobody listens under the name before the instance starts.
    ASSERT_FALSE(probe.waitForConnected(1000));
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(d.outcome, Outcome::Taken);
    EXPECT_EQ(files.count(), 1);
}

TEST_F(InstanceChannelTest, ABusyInstanceIsTriedAgainWithinTheTime) {
    InstanceChannel first(name_);
    // Short against the sender's 30 seconds, so the slots held by the silent peers come free while
    // it is still trying.
    first.setReadTimeout(500);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    // Every reading slot taken by a silent peer: the launch is told it is busy until they go.
    std::vector<std::unique_ptr<QLocalSocket>> peers;
    for (int i = 0; i < InstanceChannel::kMaxConnections; ++i) {
        peers.push_back(std::make_unique<QLocalSocket>());
        // These peers connect before the sender's thread exists, so they are ahead of it in the
        // queue and take the slots first.
        peers.back()->connectToServer(name_);
        ASSERT_TRUE(peers.back()->waitForConnected(1000));
    }
    InstanceChannel::Delivery d;
    auto t = sendLater({"/tmp/patient.wav"}, &d, 30000);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(d.outcome, Outcome::Taken) << "a busy instance was given up on";
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(received(files, 0), Paths{"/tmp/patient.wav"});
}

TEST_F(InstanceChannelTest, AnInstanceThatTakesTheMessageButDoesNotAnswerMayStillImport) {
    // A running instance stopped after the kernel accepted the connection: it reads later.
    QLocalServer stopped;
    QLocalServer::removeServer(name_);
    ASSERT_TRUE(stopped.listen(name_));
    InstanceChannel::Delivery d;
    auto t = sendLater({"/tmp/slow.wav"}, &d, 500);
    t->wait();  // nothing here serves the connection
    // A connection was made but no answer came, so the sender cannot know whether the files will
    // be imported; NotAnswered is the outcome when nobody could be reached.
    EXPECT_EQ(d.outcome, Outcome::NotConfirmed);
    ASSERT_TRUE(stopped.hasPendingConnections() || stopped.waitForNewConnection(30000));
    QLocalSocket* late = stopped.nextPendingConnection();
    ASSERT_TRUE(late);
    // Four bytes of length, then 14 of body: the 13 characters of the path and its closing zero
    // byte. The sender has already given up, so everything must have been written before that.
    while (late->bytesAvailable() < 4 + 14 && late->waitForReadyRead(30000)) {
    }
    EXPECT_EQ(late->readAll().mid(4), QByteArray("/tmp/slow.wav\0", 14)) << "the whole message was not there to take";
}

TEST_F(InstanceChannelTest, WhatTheLaunchIsToldIsWhatHappened) {
    const fs::path library = library_.path().toStdString();
    auto handOver = [&](const Paths& files, int timeoutMs) {
        QString said;
        // Runs in a thread for the same reason as sendLater. The wait is checked with EXPECT
        // because an ASSERT returns without a value, which a lambda returning a string does not
        // allow.
        std::unique_ptr<QThread> t(QThread::create([&] { said = InstanceChannel::handOver(library, files, timeoutMs); }));
        t->start();
        EXPECT_TRUE(finished(t));
        return said;
    };
    const QString lib = library_.path();
    // Nobody answers: nothing was sent.
    EXPECT_EQ(handOver({"/tmp/a.wav"}, 300),
              QStringLiteral("quillora: another Quillora is using the library %1. It did not answer within 0.3 s. "
                             "Nothing was changed; close the other Quillora or wait for it, then try again.")
                  .arg(lib));
    // Delivered but not confirmed: no claim that nothing changed.
    {
        QLocalServer stopped;
        // This server accepts connections but nothing reads from them or answers. It must be gone
        // before the real channel listens under the same name, hence the block.
        ASSERT_TRUE(stopped.listen(name_));
        EXPECT_EQ(handOver({"/tmp/a.wav"}, 300),
                  QStringLiteral("quillora: another Quillora is using the library %1. It did not confirm within 0.3 "
                                 "s; it may still import the files.")
                      .arg(lib));
    }
    InstanceChannel first(name_);
    ASSERT_TRUE(first.listen());
    // An empty string stands for success: the launch has nothing to tell the user.
    EXPECT_EQ(handOver({"/tmp/a.wav"}, 20000), QString()) << "a hand-over that worked said something";
    Paths many;
    for (int i = 0; i < InstanceChannel::kMaxFiles + 2; ++i) many.push_back("/tmp/f" + std::to_string(i) + ".wav");
    // This is index 100, the first entry past the limit and so the one the message quotes. Its
    // invalid byte cannot be shown as text and appears as the replacement character.
    many[InstanceChannel::kMaxFiles] = "/tmp/bad\xff.wav";
    EXPECT_EQ(handOver(many, 20000),
              QStringLiteral("quillora: the Quillora using the library %1 took 100 of the 102 files (at most 100 at a "
                             "time). The other 2 were not imported, the first of them \u201C/tmp/bad\uFFFD.wav\u201D; open "
                             "them again once these are done.")
                  .arg(lib));

    // No folder of the user's own for the socket: said in a sentence of its own.
    qunsetenv("XDG_RUNTIME_DIR");
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    // With no runtime folder the socket would go into this cache subfolder, but it is a link and
    // is refused. No name can be formed, so the launch reports the folder although an instance is
    // still listening.
    ASSERT_TRUE(QFile::link(QStringLiteral("/tmp"), cache.path() + QStringLiteral("/quillora-run")));
    EXPECT_EQ(handOver({"/tmp/a.wav"}, 300),
              QStringLiteral("quillora: another Quillora is using the library %1. The folder %2/quillora-run is not "
                             "this user's own. Nothing was changed; close the other Quillora or wait for it, then try "
                             "again.")
                  .arg(lib, cache.path()));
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
    // One more than the limit is the smallest length that has to be refused.
    quint32 size = qToBigEndian(quint32(InstanceChannel::kMaxMessage + 1));
    oversized.write(reinterpret_cast<const char*>(&size), 4);
    oversized.write(QByteArray(1000, 'x'));
    // Written data stays in the socket's buffer until events are processed or it is flushed; this
    // sends it now.
    oversized.flush();

    // A message that says more than it sends is dropped after the read timeout.
    truncated.connectToServer(name_);
    ASSERT_TRUE(truncated.waitForConnected(1000));
    // Announces 100 bytes but sends 9, so the server is left waiting for the other 91.
    size = qToBigEndian(quint32(100));
    truncated.write(reinterpret_cast<const char*>(&size), 4);
    truncated.write("/tmp/half", 9);
    truncated.flush();

    ASSERT_TRUE(waitUntil([&] { return oversized.state() == QLocalSocket::UnconnectedState; }, 30s))
        << "an oversized message was read";

    // Meanwhile a good launch is served.
    InstanceChannel::Delivery d;
    auto t = sendLater({"/tmp/good.wav"}, &d);
    ASSERT_TRUE(finished(t)) << "the server hung on a bad peer";
    EXPECT_EQ(d.outcome, Outcome::Taken);

    ASSERT_TRUE(waitUntil([&] {
        return silent.state() == QLocalSocket::UnconnectedState && truncated.state() == QLocalSocket::UnconnectedState;
    }, 30s)) << "a silent peer keeps its connection";
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(received(files, 0), Paths{"/tmp/good.wav"});
    // Only the good launch may bring the window forward; none of the three bad peers may cause
    // either signal.
    EXPECT_EQ(raised.count(), 1);
}

TEST_F(InstanceChannelTest, AFloodOfSilentPeersIsBoundedAndPasses) {
    InstanceChannel first(name_);
    // Longer than the 2 seconds allowed below for turning away the extra peers, so a drop within
    // that time cannot be a read timeout.
    first.setReadTimeout(3000);
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    std::vector<std::unique_ptr<QLocalSocket>> peers;
    for (int i = 0; i < InstanceChannel::kMaxConnections + 4; ++i) {
        peers.push_back(std::make_unique<QLocalSocket>());
        peers.back()->connectToServer(name_);
        ASSERT_TRUE(peers.back()->waitForConnected(1000));
    }
    // Counts by the state on the client side, which changes only as this thread processes events,
    // so it is polled through waitUntil.
    auto dropped = [&] {
        return std::count_if(peers.begin(), peers.end(),
                             [](const auto& p) { return p->state() == QLocalSocket::UnconnectedState; });
    };
    // Those beyond the bound are turned away at once, told that it is busy; the others at their
    // read timeout.
    EXPECT_TRUE(waitUntil([&] { return dropped() == 4; }, 2000ms)) << dropped();
    // The last four to connect are the ones beyond the bound; each must have been sent the single
    // byte "b" before it was closed.
    for (std::size_t i = InstanceChannel::kMaxConnections; i < peers.size(); ++i)
        EXPECT_EQ(peers[i]->readAll(), QByteArray("b"));
    EXPECT_TRUE(waitUntil([&] { return dropped() == long(peers.size()); }, 30s)) << dropped();
    // Once the silent peers are gone their slots must be usable again, so an ordinary hand-over
    // has to succeed.
    InstanceChannel::Delivery d;
    auto t = sendLater({"/tmp/after.wav"}, &d);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(d.outcome, Outcome::Taken);
    EXPECT_EQ(files.count(), 1);
}

}  // namespace
}  // namespace quillora
