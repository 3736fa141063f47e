// What a later launch of the real executable hands to the running window: a FIFO or a device
// is refused at once without being read, nothing is imported, and the window says why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QProcess>
#include <QTemporaryDir>

#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HandOverTest : public WindowTest {};

TEST_F(HandOverTest, AFifoOrADeviceIsRefusedAndTheWindowSaysWhy) {
    harness->importer->real = true;
    harness->importer->gate.open();
    open();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString runtime = dir.filePath(QStringLiteral("run"));
    ASSERT_EQ(::mkdir(runtime.toUtf8().constData(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());

    // This process is the running application: it holds the library and takes what comes in
    // on its channel to the model, as the application does.
    InstanceLock lock(harness->root());
    ASSERT_TRUE(lock.acquired());
    InstanceChannel channel(InstanceChannel::nameFor(lock.root()));
    ASSERT_TRUE(channel.listen());
    QObject::connect(&channel, &InstanceChannel::filesReceived, model,
                     [this](const std::vector<fs::path>& files) { model->importFiles(files); });

    const std::string fifo = dir.filePath(QStringLiteral("stream.wav")).toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string name;
    };
    for (const Case& c : {Case{fifo, "stream.wav"}, Case{"/dev/zero", "zero"}}) {
        SCOPED_TRACE(c.path);
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QUILLORA_LIBRARY"), QString::fromStdString(harness->root().string()));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(QUILLORA_EXECUTABLE), {QString::fromStdString(c.path)});
        ASSERT_TRUE(second.waitForStarted());
        // This process answers the launch: its event loop runs while it waits.
        ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 60s));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

        ASSERT_TRUE(waitUntil([&] { return shown("alertDialog"); }, 60s)) << "the window showed no alert";
        const QString said = text("alertDialogMessage");
        const QString expected = QString::fromStdString(c.name + " could not be imported: ");
        EXPECT_TRUE(said.startsWith(expected) && said.size() > expected.size()) << said.toStdString();
        EXPECT_TRUE(model->transcripts().empty()) << "something was imported";
        EXPECT_EQ(model->runningWorkers(), 0) << "the import still runs";
        // Nothing holds the FIFO open for reading: a writer finds no reader.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(writer, -1);
        EXPECT_EQ(errno, ENXIO);
        if (writer >= 0) ::close(writer);
        model->setAlert(std::nullopt);
        ASSERT_TRUE(eventually([&] { return !shown("alertDialog"); }));
    }
}

}  // namespace
}  // namespace quillora::test
