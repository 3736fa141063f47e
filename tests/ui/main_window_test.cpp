// The main window as a whole: the toolbar per recorder phase, the alert and its keys, the
// window's title as transcripts come and go, and files dropped on the window.
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include "core/library_store.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

// These tests change the model, the recorder or the harness directly, or send events to the
// window, and then wait until the window has followed.
class MainWindowTest : public WindowTest {};

TEST_F(MainWindowTest, TheToolbarFollowsTheRecordersPhase) {
    open();
    struct Case {
        RecorderControl::Phase phase;
        const char* name;
        bool recordEnabled;
    };
    // Recording can be started in Idle only. The phases come in the order of a full recording, and
    // Idle is repeated at the end to show that both buttons come back after Saving.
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
        // The expected value changes at "preparing" and at "idle again". In the phases between, it
        // stays false and the wait can end at once.
        eventually([&] {
            return sceneItem("recordButton")->isEnabled() == c.recordEnabled &&
                   sceneItem("meetingButton")->isEnabled() == c.recordEnabled;
        });
        EXPECT_EQ(sceneItem("recordButton")->isEnabled(), c.recordEnabled);
        EXPECT_EQ(sceneItem("meetingButton")->isEnabled(), c.recordEnabled);
        // Import and settings do not depend on the recorder and stay usable in every phase.
        EXPECT_TRUE(sceneItem("importButton")->isEnabled());
        EXPECT_TRUE(sceneItem("settingsButton")->isEnabled());
    }
}

TEST_F(MainWindowTest, TheAlertShowsTheLatestTextAndItsKeysDismissIt) {
    open();
    // Qt reports the main Return key and the keypad's Enter as two different keys, so both are
    // tried besides Escape.
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(k);
        model->setAlert("First.");
        ASSERT_TRUE(eventually([&] { return shown("alertDialog"); }));
        // Set while the dialog is still open: the new text replaces the old one and is not queued
        // behind it. One key press therefore has to leave no alert at all, in the window or in the
        // model.
        model->setAlert("Second.");
        eventually([&] { return text("alertDialogMessage") == "Second."; });
        EXPECT_EQ(text("alertDialogMessage"), "Second.");
        QTest::keyClick(window(), k);
        eventually([&] { return !shown("alertDialog"); });
        EXPECT_FALSE(shown("alertDialog"));
        EXPECT_FALSE(model->alert());
    }
    model->setAlert("Once more.");
    ASSERT_TRUE(eventually([&] { return shown("alertOk"); }));
    // The mouse way out, through the button, has to clear the model's alert as the keys do.
    click(sceneItem("alertOk"));
    eventually([&] { return !model->alert(); });
    EXPECT_FALSE(model->alert());
}

TEST_F(MainWindowTest, TheTitleIsTheShownTranscriptsElseTheApplicationsName) {
    const Transcript a = harness->addStored("Planning", 2000);
    open();
    // The library holds a transcript, but none is selected yet, so the application's name stands.
    EXPECT_EQ(window()->title(), "Quillora");
    // Waits for the title but returns the one the window really has, so a failed comparison prints
    // the actual title instead of just false.
    const auto titled = [&](const QString& title) {
        eventually([&] { return window()->title() == title; });
        return window()->title();
    };
    model->setSelection(a.id);
    EXPECT_EQ(titled("Planning"), "Planning");
    model->setTitle(QString::fromStdString(a.id.text()), QStringLiteral("Planning, renamed"));
    EXPECT_EQ(titled("Planning, renamed"), "Planning, renamed");
    model->setSelection(std::nullopt);
    EXPECT_EQ(titled("Quillora"), "Quillora") << "deselected";
    // Selected again before the deletion, so that the title has a shown transcript to lose.
    model->setSelection(a.id);
    EXPECT_EQ(titled("Planning, renamed"), "Planning, renamed");
    model->deleteTranscript(a.id);
    EXPECT_EQ(titled("Quillora"), "Quillora") << "deleted";
}

TEST_F(MainWindowTest, AFailedImportLeavesTheApplicationsName) {
    harness->importer->real = true;
    open();
    QTemporaryDir dir;
    const QString path = dir.filePath("not audio.mp3");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The name ends like an audio file but the contents are plain text, so the import has to fail
    // on what it reads.
    f.write("this is no audio at all");
    f.close();
    model->importPaths({path});
    // The alert marks the end of the failed import; the title and the detail column mean nothing
    // before it.
    ASSERT_TRUE(waitUntil([&] { return model->alert().has_value(); }, std::chrono::seconds(15)));
    // The failure came after the import's row went again; what the window shows of it is
    // handled by then.
    roundTrip();
    EXPECT_EQ(window()->title(), "Quillora");
    EXPECT_TRUE(shown("emptyDetail"));
}

TEST_F(MainWindowTest, FilesDroppedOnTheWindowAreImported) {
    // The importer's gate is opened at the start, the engine's only after the new transcript has
    // been checked.
    harness->importer->gate.open();
    open();
    QTemporaryDir dir;
    const QString path = dir.filePath("dropped.wav");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The three events below keep only a pointer to this data, so it has to outlive them all.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    // Over the transcript column, away from the sidebar.
    const QPointF at(window()->width() * 0.7, window()->height() * 0.5);
    // The events are sent in the order of a real drag: enter, move, drop. sendEvent() delivers
    // each before it returns, so isAccepted() can be read straight after.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &move);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(waitUntil([&] { return !model->transcripts().empty(); }, std::chrono::seconds(5)));
    // The title is the file's name without its extension: "dropped.wav" gives "dropped". The file
    // is empty, so the title cannot come from its contents.
    EXPECT_EQ(model->transcripts().front().title, "dropped");
    harness->engine->gate.open();
    // Lets the work behind the import finish before the test ends.
    waitUntil([&] { return model->runningWorkers() == 0; }, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quillora::test
