// The main window as a whole: the toolbar per recorder phase, the alert and its keys, the
// window's title as transcripts come and go, and files dropped on the window.
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include "core/library_store.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

using std::chrono::milliseconds;

class MainWindowTest : public WindowTest {};

TEST_F(MainWindowTest, TheToolbarFollowsTheRecordersPhase) {
    open();
    struct Case {
        RecorderControl::Phase phase;
        const char* name;
        bool recordEnabled;
    };
    const Case cases[] = {
        {RecorderControl::Phase::Idle, "idle", true},
        {RecorderControl::Phase::Preparing, "preparing", false},
        {RecorderControl::Phase::Recording, "recording", false},
        {RecorderControl::Phase::Paused, "paused", false},
        {RecorderControl::Phase::Saving, "saving", false},
        {RecorderControl::Phase::Idle, "idle again", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().setPhase(c.phase);
        spin(milliseconds(10));
        EXPECT_EQ(sceneItem("recordButton")->isEnabled(), c.recordEnabled);
        EXPECT_EQ(sceneItem("meetingButton")->isEnabled(), c.recordEnabled);
        EXPECT_TRUE(sceneItem("importButton")->isEnabled());
        EXPECT_TRUE(sceneItem("settingsButton")->isEnabled());
    }
}

TEST_F(MainWindowTest, TheAlertShowsTheLatestTextAndItsKeysDismissIt) {
    open();
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(k);
        model->setAlert("First.");
        spin(milliseconds(50));
        ASSERT_TRUE(shown("alertDialog"));
        model->setAlert("Second.");
        spin(milliseconds(20));
        EXPECT_EQ(text("alertDialogMessage"), "Second.");
        QTest::keyClick(window(), k);
        spin(milliseconds(300));
        EXPECT_FALSE(shown("alertDialog"));
        EXPECT_FALSE(model->alert());
    }
    model->setAlert("Once more.");
    spin(milliseconds(50));
    click(sceneItem("alertOk"));
    spin(milliseconds(300));
    EXPECT_FALSE(model->alert());
}

TEST_F(MainWindowTest, TheTitleIsTheShownTranscriptsElseTheApplicationsName) {
    const Transcript a = harness->addStored("Planning", 2000);
    open();
    EXPECT_EQ(window()->title(), "Quillora");
    model->setSelection(a.id);
    spin(milliseconds(20));
    EXPECT_EQ(window()->title(), "Planning");
    model->setTitle(QString::fromStdString(a.id.text()), QStringLiteral("Planning, renamed"));
    spin(milliseconds(20));
    EXPECT_EQ(window()->title(), "Planning, renamed");
    model->setSelection(std::nullopt);
    spin(milliseconds(20));
    EXPECT_EQ(window()->title(), "Quillora") << "deselected";
    model->setSelection(a.id);
    spin(milliseconds(20));
    model->deleteTranscript(a.id);
    spin(milliseconds(20));
    EXPECT_EQ(window()->title(), "Quillora") << "deleted";
}

TEST_F(MainWindowTest, AFailedImportLeavesTheApplicationsName) {
    harness->importer->real = true;
    open();
    QTemporaryDir dir;
    const QString path = dir.filePath("not audio.mp3");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("this is no audio at all");
    f.close();
    model->importPaths({path});
    ASSERT_TRUE(waitUntil([&] { return model->alert().has_value(); }, std::chrono::seconds(15)));
    spin(milliseconds(20));
    EXPECT_EQ(window()->title(), "Quillora");
    EXPECT_TRUE(shown("emptyDetail"));
}

TEST_F(MainWindowTest, FilesDroppedOnTheWindowAreImported) {
    harness->importer->gate.open();
    open();
    QTemporaryDir dir;
    const QString path = dir.filePath("dropped.wav");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    // Over the transcript column, away from the sidebar.
    const QPointF at(window()->width() * 0.7, window()->height() * 0.5);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &move);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(waitUntil([&] { return !model->transcripts().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(model->transcripts().front().title, "dropped");
    harness->engine->gate.open();
    waitUntil([&] { return model->runningWorkers() == 0; }, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quillora::test
