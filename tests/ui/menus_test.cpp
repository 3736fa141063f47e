// The menu commands in every recorder phase: the record commands bring the sheet forward and
// change the meeting choice only while idle; import and settings work in every phase; every
// menu entry shows its shortcut.
#include <functional>
#include <tuple>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/support/model_harness.h"
#include "app/ui/shell.h"
#include "ui/support/fake_chooser.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

class MenusTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        harness = std::make_unique<Harness>();
        model = &harness->make();
        QuitController::Operations ops{[] { return true; }, [] { return false; }, [] {},
                                       [](std::function<void()> done) { done(); }, [this] { ++quits; }};
        shell = std::make_unique<ui::Shell>(std::move(ops), &chooser);
        create("MainWindow.qml", {{"model", QVariant::fromValue(model)}, {"shell", QVariant::fromValue(shell.get())}});
    }
    void TearDown() override {
        UiTest::TearDown();
        shell.reset();
        harness.reset();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers mods) {
        QTest::keyClick(window(), k, mods);
        spin(std::chrono::milliseconds(10));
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
        if (c.recording && model->recorder()->phase() == RecorderControl::Phase::Idle) {
            model->startRecording(c.meetingBefore);
            harness->recorder().finishStart(true);
        }
        model->setShowRecorder(false);
        key(Qt::Key_R, c.mods);
        EXPECT_TRUE(model->showRecorder());
        EXPECT_EQ(model->recordMeeting(), c.meetingAfter);
        EXPECT_TRUE(shown("recordingSheet"));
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
        const int opens = chooser.opens;
        key(Qt::Key_O, Qt::ControlModifier);
        EXPECT_EQ(chooser.opens, opens + 1);
        EXPECT_EQ(chooser.filters, model->importNameFilters());
        EXPECT_FALSE(model->showImporter()) << "the flag is handed back once the dialog is open";

        key(Qt::Key_Comma, Qt::ControlModifier);
        EXPECT_TRUE(model->showSettings());
        QObject* loader = find<QObject>("settingsLoader", window());
        ASSERT_TRUE(loader);
        auto* settings = qobject_cast<QQuickWindow*>(loader->property("item").value<QObject*>());
        ASSERT_TRUE(settings) << "the settings window was not made";
        EXPECT_TRUE(settings->isVisible());
        EXPECT_EQ(settings->size(), QSize(500, 600));
        model->setShowSettings(false);
        spin(std::chrono::milliseconds(20));
        EXPECT_FALSE(loader->property("item").value<QObject*>());
        window()->requestActivate();
        spin(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(MenusTest, ChosenFilesAreImportedOneAfterAnotherInTheirOrder) {
    QTemporaryDir dir;
    QStringList paths;
    for (const char* n : {"b.mp3", "a.wav", "c.ogg"}) {
        QFile f(dir.filePath(QString::fromLatin1(n)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        paths << f.fileName();
    }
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
        ASSERT_TRUE(harness->engine->gate.waitEntered(n));
        EXPECT_EQ(model->transcripts().size(), static_cast<std::size_t>(n)) << "the next file was read too early";
        const auto calls = harness->engine->callsCopy();
        for (const auto& t : model->transcripts())
            if (calls.back().file.parent_path().filename() == t.id.text()) order << QString::fromStdString(t.title);
        harness->engine->gate.release();
    }
    EXPECT_EQ(order, (QStringList{"b", "a", "c"}));
    waitUntil([&] { return model->runningWorkers() == 0; }, std::chrono::seconds(5));
}

// The menu commands are the application's: they work while the settings window is in front.
TEST_F(MenusTest, ShortcutsWorkFromTheSettingsWindow) {
    key(Qt::Key_Comma, Qt::ControlModifier);
    QObject* loader = find<QObject>("settingsLoader", window());
    ASSERT_TRUE(loader);
    auto settings = [&] { return qobject_cast<QQuickWindow*>(loader->property("item").value<QObject*>()); };
    ASSERT_TRUE(settings());
    QQuickWindow* front = settings();
    auto press = [&](Qt::Key k, Qt::KeyboardModifiers mods) {
        QTest::keyClick(front, k, mods);
        spin(std::chrono::milliseconds(10));
    };

    press(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(model->showRecorder());
    EXPECT_TRUE(model->recordMeeting());
    model->setShowRecorder(false);
    press(Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(model->showRecorder());
    EXPECT_FALSE(model->recordMeeting());
    model->setShowRecorder(false);
    const int opens = chooser.opens;
    press(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(chooser.opens, opens + 1);
    press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    // Ctrl+, again and the toolbar's Settings button keep the one window.
    press(Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(settings(), front);
    click(sceneItem("settingsButton"));
    spin(std::chrono::milliseconds(10));
    EXPECT_EQ(settings(), front);
    EXPECT_TRUE(front->isVisible());
}

TEST_F(MenusTest, EscapeAndCtrlWCloseTheSettingsWindow) {
    QObject* loader = find<QObject>("settingsLoader", window());
    ASSERT_TRUE(loader);
    for (auto [keyName, k, mods] : {std::tuple{"Escape", Qt::Key_Escape, Qt::KeyboardModifiers(Qt::NoModifier)},
                                    std::tuple{"Ctrl+W", Qt::Key_W, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        SCOPED_TRACE(keyName);
        model->setShowSettings(true);
        spin(std::chrono::milliseconds(20));
        auto* settings = qobject_cast<QQuickWindow*>(loader->property("item").value<QObject*>());
        ASSERT_TRUE(settings);
        QTest::keyClick(settings, k, mods);
        spin(std::chrono::milliseconds(20));
        EXPECT_FALSE(model->showSettings());
        EXPECT_FALSE(loader->property("item").value<QObject*>());
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(MenusTest, EveryEntryShowsItsShortcut) {
    QObject* fileMenu = find<QObject>("fileMenu", window());
    ASSERT_TRUE(fileMenu);
    QMetaObject::invokeMethod(fileMenu, "open");
    spin(std::chrono::milliseconds(50));
    QStringList shortcuts;
    for (QQuickItem* item : sceneItems("shortcutText")) {
        if (!item->isVisible()) continue;
        shortcuts << item->property("text").toString();
        // The entry's text ends well before its shortcut starts, both drawn whole.
        QQuickItem* label = item->parentItem()->childItems().first();
        SCOPED_TRACE(label->property("text").toString().toStdString());
        EXPECT_LE(label->x() + label->implicitWidth() + 16, item->x());
        EXPECT_GE(item->width(), item->implicitWidth());
    }
    EXPECT_EQ(shortcuts, (QStringList{"Ctrl+R", "Ctrl+Shift+R", "Ctrl+O", "Ctrl+,", "Ctrl+Q"}));
    QMetaObject::invokeMethod(fileMenu, "close");
}

}  // namespace
}  // namespace quillora::test
