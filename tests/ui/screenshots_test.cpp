// Pictures of the windows for a person to look at (written to $QUILLORA_SCREENSHOTS, else
// "screenshots" in the working folder): each must be a real, non-blank picture of the window.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QSet>

#include "core/library_store.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

class ScreenshotsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        out = QDir(qEnvironmentVariable("QUILLORA_SCREENSHOTS", QStringLiteral("screenshots")));
        out.mkpath(QStringLiteral("."));
    }
    void TearDown() override {
        WindowTest::TearDown();
        QGuiApplication::setPalette(QPalette());
    }
    void fixtureLibrary() {
        Transcript meeting;
        meeting.title = "Weekly planning call";
        meeting.source = SourceKind::meeting;
        meeting.created = Date{1000};
        meeting.duration = 1860;
        meeting.segments = segmentsOf({"Good morning, everyone.", "Morning! Shall we start with the budget?",
                                       "Yes, the budget for the second quarter is ready."},
                                      Speaker::me);
        meeting.segments[1].speaker = Speaker::others;
        LibraryStore(harness->root()).save(meeting);
        Transcript pending;
        pending.title = "Voice memo";
        pending.created = Date{2000};
        pending.duration = 42;
        pending.needsTranscription = true;
        LibraryStore(harness->root()).save(pending);
    }
    void snap(const QString& name) {
        spin(std::chrono::milliseconds(400));
        const QImage image = window()->grabWindow();
        ASSERT_FALSE(image.isNull()) << name.toStdString();
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << name.toStdString() << " looks blank";
        EXPECT_TRUE(image.save(out.filePath(name + ".png"))) << name.toStdString();
    }

    QDir out;
};

TEST_F(ScreenshotsTest, EmptyLibrary) {
    open();
    window()->resize(1000, 680);
    snap("empty-library");
}

TEST_F(ScreenshotsTest, LibrarySelectionAndSearch) {
    fixtureLibrary();
    open();
    window()->resize(1000, 680);
    model->setSelection(model->transcripts()[1].id);
    snap("main-window");
    QQuickItem* field = sceneItem("searchField");
    field->setProperty("text", "budget");
    QMetaObject::invokeMethod(field, "textEdited");
    snap("search-results");
}

TEST_F(ScreenshotsTest, RecordingSheet) {
    open();
    window()->resize(1000, 700);
    loadLanguages();
    model->setRecordMeeting(true);
    model->setShowRecorder(true);
    snap("recording-setup");
    recorder().setPhase(RecorderControl::Phase::Recording);
    recorder().setElapsed(83);
    recorder().setLevel(0.6f);
    auto lines = segmentsOf({"Let's go through the action items.", "I'll send the draft by Friday."}, Speaker::me);
    lines[1].speaker = Speaker::others;
    recorder().lines()->setLines(lines);
    recorder().setVolatileText("and the numbers for");
    snap("recording-live");
    recorder().setStatus("Mixing the two tracks…");
    recorder().setPhase(RecorderControl::Phase::Saving);
    snap("recording-saving");
}

TEST_F(ScreenshotsTest, SettingsWindow) {
    model = &harness->make();
    model->loadLanguages();
    waitUntil([this] { return model->languagesLoaded(); }, std::chrono::seconds(5));
    create("SettingsWindow.qml", {{"model", QVariant::fromValue(model)}});
    snap("settings");
}

TEST_F(ScreenshotsTest, DarkPalette) {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    dark.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2b, 0x2e));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    QGuiApplication::setPalette(dark);
    fixtureLibrary();
    open();
    window()->resize(1000, 680);
    model->setSelection(model->transcripts()[1].id);
    snap("main-window-dark");
}

}  // namespace
}  // namespace quillora::test
