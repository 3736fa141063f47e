// The menu commands in every recorder phase: the record commands bring the sheet forward and
// change the meeting choice only while idle; import and settings work in every phase; every
// menu entry shows its shortcut.
#include <functional>
#include <tuple>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include "app/support/model_harness.h"
#include "app/ui/shell.h"
#include "ui/support/fake_chooser.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

// Presses keys and clicks in the real main window, then checks the model, the fake file chooser
// and a counter of quits behind it. SetUp() builds the harness, its model, the shell and the QML
// window in that order, since the later ones are given the earlier. Effects may come through the
// event loop, so the tests wait with eventually() and then state each expectation separately,
// which tells which part failed. The two tests over recorder phases keep one window for all their
// cases and put the idle ones first, because nothing in them stops the recording they start.
class MenusTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        harness = std::make_unique<Harness>();
        model = &harness->make();
        // With these operations a flush succeeds, no recording is under way and finishing calls
        // back at once, so a request to quit goes straight through to the last one. That one only
        // counts, which lets a test press Ctrl+Q and carry on with the same window.
        QuitController::Operations ops{[] { return true; }, [] { return false; }, [] {},
                                       [](std::function<void()> done) { done(); }, [this] { ++quits; }};
        shell = std::make_unique<ui::Shell>(std::move(ops), &chooser);
        create("MainWindow.qml", {{"model", QVariant::fromValue(model)}, {"shell", QVariant::fromValue(shell.get())}});
    }
    void TearDown() override {
        // The reverse of SetUp(): the window was given plain pointers to the shell and the model,
        // and the model comes from the harness, so the harness goes last.
        UiTest::TearDown();
        shell.reset();
        harness.reset();
    }
    // Sends the key to the main window, whichever window is in front. A test that means the
    // settings window has to send its keys there itself.
    void key(Qt::Key k, Qt::KeyboardModifiers mods) {
        QTest::keyClick(window(), k, mods);
        roundTrip();
    }
    // Reads the loader's item afresh on each call, because closing the settings empties the loader
    // and opening them again makes another window. The result is null without a loader or an item,
    // so it can be polled while the window is still being made.
    QQuickWindow* settingsWindow() {
        QObject* loader = find<QObject>("settingsLoader", window());
        return loader ? qobject_cast<QQuickWindow*>(loader->property("item").value<QObject*>()) : nullptr;
    }

    std::unique_ptr<Harness> harness;
    AppModel* model = nullptr;
    FakeChooser chooser;
    std::unique_ptr<ui::Shell> shell;
    int quits = 0;
};

TEST_F(MenusTest, RecordCommandsPerPhase) {
    struct Case {
        const char* phase;
        bool recording;
        // Each value but the last case's is the opposite of what the shortcut asks for or already
        // its outcome to keep: Ctrl+R turns true into false while idle, but must leave true alone
        // while recording.
        bool meetingBefore;
        Qt::KeyboardModifiers mods;
        bool meetingAfter;
    };
    const Case cases[] = {
        {"idle, Ctrl+R", false, true, Qt::ControlModifier, false},
        {"idle, Ctrl+Shift+R", false, false, Qt::ControlModifier | Qt::ShiftModifier, true},
        {"recording, Ctrl+R keeps the meeting", true, true, Qt::ControlModifier, true},
        {"recording, Ctrl+Shift+R keeps the plain take", true, false, Qt::ControlModifier | Qt::ShiftModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        model->setRecordMeeting(c.meetingBefore);
        // Asking for the phase starts the take only once: the third case starts it, and the fourth
        // finds it still running.
        if (c.recording && model->recorder()->phase() == RecorderControl::Phase::Idle) {
            model->startRecording(c.meetingBefore);
            harness->recorder().finishStart(true);
        }
        // The case before left the sheet open. Without this the checks below would pass even if
        // the shortcut did nothing.
        model->setShowRecorder(false);
        key(Qt::Key_R, c.mods);
        eventually([&] { return model->showRecorder() && shown("recordingSheet"); });
        EXPECT_TRUE(model->showRecorder());
        EXPECT_EQ(model->recordMeeting(), c.meetingAfter);
        EXPECT_TRUE(shown("recordingSheet"));
        // The commands only bring the sheet forward. The single start counted while recording is
        // the one made above.
        EXPECT_EQ(harness->recorder().starts, c.recording ? 1 : 0);
    }
}

TEST_F(MenusTest, ImportAndSettingsInEveryPhase) {
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "idle");
        if (recording) {
            model->startRecording(false);
            harness->recorder().finishStart(true);
        }
        // Both rounds share the chooser, so its count is compared with where this round began.
        const int opens = chooser.opens;
        key(Qt::Key_O, Qt::ControlModifier);
        eventually([&] { return chooser.opens == opens + 1; });
        EXPECT_EQ(chooser.opens, opens + 1);
        EXPECT_EQ(chooser.filters, model->importNameFilters());
        EXPECT_FALSE(model->showImporter()) << "the flag is handed back once the dialog is open";

        key(Qt::Key_Comma, Qt::ControlModifier);
        EXPECT_TRUE(model->showSettings());
        QObject* loader = find<QObject>("settingsLoader", window());
        ASSERT_TRUE(loader);
        eventually([&] { return settingsWindow() && settingsWindow()->isVisible(); });
        auto* settings = settingsWindow();
        ASSERT_TRUE(settings) << "the settings window was not made";
        EXPECT_TRUE(settings->isVisible());
        EXPECT_EQ(settings->size(), QSize(500, 600));
        model->setShowSettings(false);
        // Clearing the flag must destroy the window, not just hide it, so the wait is for the
        // loader's item to be gone.
        eventually([&] { return !loader->property("item").value<QObject*>(); });
        EXPECT_FALSE(loader->property("item").value<QObject*>());
        // The next shortcut goes to the main window again.
        window()->requestActivate();
        EXPECT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == window(); }));
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(MenusTest, ChosenFilesAreImportedOneAfterAnotherInTheirOrder) {
    QTemporaryDir dir;
    QStringList paths;
    // The order b, a, c is neither alphabetical nor its reverse, so a sorted import would show in
    // the titles.
    for (const char* n : {"b.mp3", "a.wav", "c.ogg"}) {
        QFile f(dir.filePath(QString::fromLatin1(n)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        paths << f.fileName();
    }
    // With the importer's gate open, only the engine's gate below sets the pace, one transcription
    // at a time.
    harness->importer->gate.open();
    key(Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(chooser.parents.size(), 1);
    EXPECT_EQ(chooser.parents.back(), window()) << "the dialog belongs to the main window";
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    chooser.choose(urls);
    // The titles in the order their transcriptions ran: each file imported and transcribed
    // before the next is even read.
    QStringList order;
    for (int n = 1; n <= 3; ++n) {
        // While transcription n is held at the gate, exactly n transcripts may exist: at n = 2, b
        // and a are there and c is not.
        ASSERT_TRUE(harness->engine->gate.waitEntered(n));
        EXPECT_EQ(model->transcripts().size(), static_cast<std::size_t>(n)) << "the next file was read too early";
        const auto calls = harness->engine->callsCopy();
        for (const auto& t : model->transcripts())
            if (calls.back().file.parent_path().filename() == t.id.text()) order << QString::fromStdString(t.title);
        // Released only after the checks, since this lets the next file be read.
        harness->engine->gate.release();
    }
    EXPECT_EQ(order, (QStringList{"b", "a", "c"}));
    waitUntil([&] { return model->runningWorkers() == 0; }, std::chrono::seconds(5));
}

// The menu commands are the application's: they work while the settings window is in front.
TEST_F(MenusTest, ShortcutsWorkFromTheSettingsWindow) {
    key(Qt::Key_Comma, Qt::ControlModifier);
    auto settings = [&] { return settingsWindow(); };
    ASSERT_TRUE(eventually([&] { return settings() && QGuiApplication::focusWindow() == settings(); }));
    QQuickWindow* front = settings();
    // Unlike key(), this sends to the settings window, which is the point of the test.
    auto press = [&](Qt::Key k, Qt::KeyboardModifiers mods) {
        QTest::keyClick(front, k, mods);
        roundTrip();
    };

    press(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    eventually([&] { return model->showRecorder(); });
    EXPECT_TRUE(model->showRecorder());
    EXPECT_TRUE(model->recordMeeting());
    model->setShowRecorder(false);
    // Pressed second, so that there is a meeting choice for it to undo.
    press(Qt::Key_R, Qt::ControlModifier);
    eventually([&] { return model->showRecorder(); });
    EXPECT_TRUE(model->showRecorder());
    EXPECT_FALSE(model->recordMeeting());
    model->setShowRecorder(false);
    const int opens = chooser.opens;
    press(Qt::Key_O, Qt::ControlModifier);
    eventually([&] { return chooser.opens == opens + 1; });
    EXPECT_EQ(chooser.opens, opens + 1);
    press(Qt::Key_Q, Qt::ControlModifier);
    eventually([&] { return quits == 1; });
    EXPECT_EQ(quits, 1);
    // Ctrl+, again and the toolbar's Settings button keep the one window.
    press(Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(settings(), front);
    click(sceneItem("settingsButton"));
    roundTrip();
    EXPECT_EQ(settings(), front);
    EXPECT_TRUE(front->isVisible());
}

TEST_F(MenusTest, EscapeAndCtrlWCloseTheSettingsWindow) {
    QObject* loader = find<QObject>("settingsLoader", window());
    ASSERT_TRUE(loader);
    // The modifiers are spelled as flags in both tuples because the elements of the braced list
    // must have one type.
    for (auto [keyName, k, mods] : {std::tuple{"Escape", Qt::Key_Escape, Qt::KeyboardModifiers(Qt::NoModifier)},
                                    std::tuple{"Ctrl+W", Qt::Key_W, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        SCOPED_TRACE(keyName);
        model->setShowSettings(true);
        // Its keys work once it is the active window.
        ASSERT_TRUE(eventually([&] { return settingsWindow() && QGuiApplication::focusWindow() == settingsWindow(); }));
        auto* settings = settingsWindow();
        QTest::keyClick(settings, k, mods);
        eventually([&] { return !model->showSettings() && !loader->property("item").value<QObject*>(); });
        EXPECT_FALSE(model->showSettings());
        EXPECT_FALSE(loader->property("item").value<QObject*>());
    }
    // Ctrl+W must close the settings window alone; closing the main window would have asked to
    // quit.
    EXPECT_EQ(quits, 0);
}

TEST_F(MenusTest, EveryEntryShowsItsShortcut) {
    QObject* fileMenu = find<QObject>("fileMenu", window());
    ASSERT_TRUE(fileMenu);
    QMetaObject::invokeMethod(fileMenu, "open");
    // A Qt Quick popup reports "opened" only when its opening transition has ended, so the
    // positions below are measured at rest.
    ASSERT_TRUE(eventually([&] { return fileMenu->property("opened").toBool(); }));
    QStringList shortcuts;
    for (QQuickItem* item : sceneItems("shortcutText")) {
        if (!item->isVisible()) continue;
        shortcuts << item->property("text").toString();
        // The entry's text ends well before its shortcut starts, both drawn whole.
        QQuickItem* label = item->parentItem()->childItems().first();
        SCOPED_TRACE(label->property("text").toString().toStdString());
        // The implicit width is the full length of the text even if it is drawn shortened. A label
        // at 10 that needs 100 must have its shortcut start at 126 or later.
        EXPECT_LE(label->x() + label->implicitWidth() + 16, item->x());
        EXPECT_GE(item->width(), item->implicitWidth());
    }
    EXPECT_EQ(shortcuts, (QStringList{"Ctrl+R", "Ctrl+Shift+R", "Ctrl+O", "Ctrl+,", "Ctrl+Q"}));
    QMetaObject::invokeMethod(fileMenu, "close");
}

}  // namespace
}  // namespace quillora::test
