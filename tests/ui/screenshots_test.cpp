// Pictures of the windows for a person to look at (written to $QUILLORA_SCREENSHOTS, else
// "screenshots" in the working folder), in the desktop's light and dark scheme: each must be a
// real, non-blank picture of the window, as bright or as dark as its scheme, with every text
// (4.5:1) and symbol (3:1) readable on what it is drawn on, those in the accent included.
#include <QDBusConnection>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QSet>

#include "app/color_scheme.h"
#include "core/library_store.h"
#include "ui/support/contrast.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

// The desktop's scheme, as GTK states it, with no portal to ask.
std::unique_ptr<ColorScheme> desktopScheme(bool dark) {
    ColorScheme::GtkPlace gtk;
    gtk.themeVariable = dark ? QStringLiteral("Adwaita:dark") : QString();
    return std::make_unique<ColorScheme>(QDBusConnection(QStringLiteral("no bus")), gtk);
}

class ScreenshotsTest : public WindowTest, public ::testing::WithParamInterface<bool> {
protected:
    bool dark() const { return GetParam(); }
    void SetUp() override {
        WindowTest::SetUp();
        out = QDir(qEnvironmentVariable("QUILLORA_SCREENSHOTS", QStringLiteral("screenshots")));
        out.mkpath(QStringLiteral("."));
        scheme = desktopScheme(dark());
    }
    void TearDown() override {
        WindowTest::TearDown();
        scheme.reset();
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
    QImage snap(const QString& name) {
        const QString file = name + (dark() ? "-dark" : "");
        const QImage image = stillFrame(window());
        EXPECT_FALSE(image.isNull()) << file.toStdString();
        if (image.isNull()) return image;
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << file.toStdString() << " looks blank";
        // Mostly background: dark in the dark scheme, light in the light one.
        const double mean = meanLuminance(image);
        if (dark()) EXPECT_LT(mean, 0.2) << file.toStdString() << " is not dark";
        else EXPECT_GT(mean, 0.5) << file.toStdString() << " is not light";
        EXPECT_TRUE(image.save(out.filePath(file + ".png"))) << file.toStdString();
        {
            SCOPED_TRACE(file.toStdString());
            expectTextsReadable(image, window()->contentItem());
            expectSymbolsVisible(image, window()->contentItem());
        }
        return image;
    }
    // Text in a colour of its own reaches 4.5:1 against what it is drawn on.
    void expectReadable(const QImage& image, const QString& name) {
        const QList<QQuickItem*> items = sceneItems(name);
        ASSERT_FALSE(items.isEmpty()) << name.toStdString();
        for (QQuickItem* item : items) {
            if (!item->isVisible()) continue;
            const QColor text = item->property("color").value<QColor>();
            const QColor background = backgroundUnder(image, item);
            EXPECT_GE(contrast(text, background), 4.5)
                << name.toStdString() << ": " << text.name().toStdString() << " on " << background.name().toStdString();
        }
    }

    QDir out;
    std::unique_ptr<ColorScheme> scheme;
};

TEST_P(ScreenshotsTest, EmptyLibrary) {
    open();
    window()->resize(1000, 680);
    snap("empty-library");
}

TEST_P(ScreenshotsTest, LibrarySelectionAndSearch) {
    fixtureLibrary();
    open();
    EXPECT_EQ(window()->objectName(), "main");
    window()->resize(1000, 680);
    model->setSelection(model->transcripts()[1].id);
    const QImage main = snap("main-window");
    expectReadable(main, "rowNotTranscribed");
    expectReadable(main, "segmentSpeaker");
    // The symbol check sees the symbols (every picture is checked as it is taken).
    EXPECT_FALSE(symbolContrasts(main, window()->contentItem()).isEmpty());
    QQuickItem* field = sceneItem("searchField");
    field->setProperty("text", "budget");
    QMetaObject::invokeMethod(field, "textEdited");
    snap("search-results");
}

TEST_P(ScreenshotsTest, RecordingSheet) {
    open();
    window()->resize(1000, 700);
    loadLanguages();
    model->setRecordMeeting(true);
    model->setShowRecorder(true);
    snap("recording-setup");
    recorder().setError("Quillora may not use the microphone. Allow it in your system's sound or privacy settings, then try again.");
    expectReadable(snap("recording-refused"), "setupError");
    recorder().setError("");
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

TEST_P(ScreenshotsTest, SettingsWindow) {
    model = &harness->make();
    model->loadLanguages();
    waitUntil([this] { return model->languagesLoaded(); }, std::chrono::seconds(5));
    create("SettingsWindow.qml", {{"model", QVariant::fromValue(model)}});
    snap("settings");
}

INSTANTIATE_TEST_SUITE_P(Scheme, ScreenshotsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace quillora::test
