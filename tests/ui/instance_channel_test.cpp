// A second launch hands its files to the running instance over the local socket.
#include <QSignalSpy>
#include <QTimer>
#include <QUuid>

#include "app/instance_channel.h"
#include "engine_qt/support/qt_app.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

TEST(InstanceChannel, SecondLaunchHandsItsFilesOver) {
    ensureUiApp();
    const QString name = QStringLiteral("quillora-test-") + QUuid::createUuid().toString(QUuid::Id128);
    InstanceChannel first(name);
    InstanceChannel second(name);
    EXPECT_FALSE(second.sendToRunning({QStringLiteral("/tmp/a.mp3")}, 200)) << "nobody runs yet";
    ASSERT_TRUE(first.listen());
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    QSignalSpy raised(&first, &InstanceChannel::activationRequested);

    // The sender blocks on its own socket; the first instance answers from the event loop.
    bool sent = false;
    QTimer::singleShot(0, [&] { sent = second.sendToRunning({"/tmp/a b.mp3", "/tmp/ü.wav"}, 300); });
    ASSERT_TRUE(waitUntil([&] { return files.count() == 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(sent);
    EXPECT_EQ(files[0][0].toStringList(), (QStringList{"/tmp/a b.mp3", "/tmp/ü.wav"}));
    EXPECT_EQ(raised.count(), 1);

    // No files: only brought forward.
    QTimer::singleShot(0, [&] { second.sendToRunning({}, 300); });
    ASSERT_TRUE(waitUntil([&] { return raised.count() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(files.count(), 1);
}

}  // namespace
}  // namespace quillora::test
