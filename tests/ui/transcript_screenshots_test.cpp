// Pictures of the transcript view for a person to look at, written as PNGs into the build
// folder's "screenshots" folder (or $QUILLORA_SCREENSHOTS), in the light and the dark scheme: a
// fixture library with a meeting, an import being transcribed at 40 % and a recording not yet
// transcribed. Every text and symbol, in the speakers', the warnings', the accent's or the
// deleting red, must be readable where it is drawn.
#include <fstream>

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QQmlProperty>
#include <QPalette>
#include <QStyle>
#include <QApplication>

#include <QDBusConnection>

#include "app/color_scheme.h"
#include "app/ui/summarizer_status.h"
#include "common/staged_player_backend.h"
#include "core/library_store.h"
#include "platform/language_model_probe.h"
#include "platform/player_backend.h"
#include "ui/support/contrast.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

using std::chrono::milliseconds;

class TranscriptScreenshotTest : public WindowTest, public ::testing::WithParamInterface<bool> {
protected:
    bool dark() const { return GetParam(); }
    void SetUp() override {
        WindowTest::SetUp();
        ColorScheme::GtkPlace gtk;
        gtk.themeVariable = dark() ? QStringLiteral("Adwaita:dark") : QString();
        scheme = std::make_unique<ColorScheme>(QDBusConnection(QStringLiteral("no bus")), gtk);
        adjust = [](AppServices& s) {
            s.playerBackend = [] {
                auto stage = std::make_shared<PlayerStage>();
                stage->duration = 95;
                return std::make_unique<StagedPlayerBackend>(stage);
            };
        };
        // A language model answers: summaries can be made, and their button shows.
        ui::SummarizerStatus::setProbe(&probe);
        folder = QString::fromLocal8Bit(qgetenv("QUILLORA_SCREENSHOTS"));
        if (folder.isEmpty()) folder = QDir::current().filePath("screenshots");
        QDir().mkpath(folder);
    }
    Transcript add(const std::string& title, SourceKind source, double created, std::vector<Segment> segments,
                   bool needsTranscription = false) {
        Transcript t;
        t.title = title;
        t.source = source;
        t.created = Date{created};
        t.duration = 95;
        t.segments = std::move(segments);
        t.needsTranscription = needsTranscription;
        std::filesystem::create_directories(harness->folder(t.id));
        std::ofstream(harness->folder(t.id) / "audio.m4a").put('x');
        t.audioFile = "audio.m4a";
        LibraryStore(harness->root()).save(t);
        return t;
    }
    Transcript fixture() {
        std::vector<Segment> lines;
        const char* texts[] = {"Good morning, shall we start with the release plan?",
                               "Yes. The build is green since Tuesday, so we can branch today.",
                               "Then I will write the notes for the testers this afternoon.",
                               "Please add the known problems with the sound settings.",
                               "Will do. Anything else for this week?",
                               "Only the invoice for the new laptops, it is still open.",
                               "I will remind finance tomorrow morning.",
                               "Good, then we meet again on Friday."};
        double at = 0;
        int i = 0;
        for (const char* text : texts) {
            Segment s;
            s.start = at;
            s.end = at + 9;
            s.text = text;
            s.speaker = (i++ % 2 == 0) ? Speaker::me : Speaker::others;
            lines.push_back(s);
            at += 11.5;
        }
        Transcript meeting = add("Weekly sync", SourceKind::meeting, 1'765'000'000, lines);
        meeting.summary = Summary{"The release branches today; testers get notes this afternoon.",
                                  {"The build has been green since Tuesday.", "Meet again on Friday."},
                                  {"Write the tester notes", "Remind finance about the laptop invoice"},
                                  Date{1'765'000'100}};
        LibraryStore(harness->root()).save(meeting);
        importing = add("interview.mp3", SourceKind::imported, 1'765'100'000, {}, true);
        pending = add("Recording 12 Dec", SourceKind::recording, 1'765'200'000, {}, true);
        return meeting;
    }
    void TearDown() override {
        WindowTest::TearDown();
        ui::SummarizerStatus::setProbe(nullptr);
        scheme.reset();
        QGuiApplication::setPalette(QPalette());
    }
    QImage shoot(QQuickWindow* w, const QString& name) {
        const QImage image = stillFrame(w);
        EXPECT_FALSE(image.isNull()) << name.toStdString();
        EXPECT_GT(image.width(), 100);
        const double mean = meanLuminance(image);
        if (dark()) EXPECT_LT(mean, 0.2) << name.toStdString() << " is not dark";
        else EXPECT_GT(mean, 0.5) << name.toStdString() << " is not light";
        const QString path = folder + "/" + name + (dark() ? "-dark" : "") + ".png";
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        {
            SCOPED_TRACE(path.toStdString());
            expectTextsReadable(image, w->contentItem());
            expectSymbolsVisible(image, w->contentItem());
        }
        return image;
    }
    // Every visible item of that name reaches 4.5:1 against what it is drawn on.
    void expectReadable(const QImage& image, const QString& name) {
        int seen = 0;
        for (QQuickItem* item : sceneItems(name)) {
            if (!item->isVisible() || item->height() <= 0) continue;
            ++seen;
            const QColor text = item->property("color").value<QColor>();
            const QColor background = backgroundUnder(image, item);
            EXPECT_GE(contrast(text, background), 4.5)
                << name.toStdString() << ": " << text.name().toStdString() << " on " << background.name().toStdString();
        }
        EXPECT_GT(seen, 0) << "no visible " << name.toStdString();
    }

    std::unique_ptr<ColorScheme> scheme;
    LanguageModelProbe probe{[](std::stop_token) { return LanguageModelStatus::available; }, std::chrono::hours(1)};
    QString folder;
    Transcript importing;
    Transcript pending;
};

TEST_P(TranscriptScreenshotTest, TranscriptInItsStates) {
    const Transcript meeting = fixture();
    harness->engine->reportBeforeGate = 0.4;
    harness->engine->segments = [](const EngineScript::Call&) {
        return segmentsOf({"Thanks for taking the time today.", "Happy to, where shall we begin?"});
    };
    open();
    loadLanguages();
    window()->resize(1100, 720);
    model->transcribe(QString::fromStdString(importing.id.text()));
    ASSERT_TRUE(harness->engine->gate.waitEntered(1));

    // A transcript playing with a fresh highlight.
    const QString id = QString::fromStdString(meeting.id.text());
    const QString found = QString::fromStdString(meeting.segments[5].id.text());
    model->requestJump(id, found);
    // The jump waits for the page's layout, then tints its row.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* view = sceneItem("transcriptView");
        return view && view->property("highlighted").toString() == found;
    }, std::chrono::seconds(20)));
    model->player()->play(24.0);
    ASSERT_TRUE(eventually([&] {
        QQuickItem* view = sceneItem("transcriptView");
        return view && view->property("currentRow").toInt() >= 0;
    }));
    const QImage playing = shoot(window(), "transcript-playing-highlight");
    // Both speakers, on plain rows and on the tinted rows of the current and the found segment.
    expectReadable(playing, "segmentSpeaker");
    expectReadable(playing, "rowNotTranscribed");
    // The symbol check sees the symbols (every picture is checked as it is taken).
    EXPECT_FALSE(symbolContrasts(playing, window()->contentItem()).isEmpty());

    click(sceneItem("editButton"));
    shoot(window(), "transcript-edit-mode");
    click(sceneItem("editButton"));
    model->player()->pause();

    // The Export menu, every entry with its text and "Share text…" with its symbol.
    click(sceneItem("exportMenu"));
    ASSERT_TRUE(waitUntil([&] { return shown("shareText"); }, std::chrono::seconds(5)));
    const QString share = QQmlProperty::read(sceneItem("shareText"), "icon.name").toString();
    EXPECT_TRUE(QIcon::hasThemeIcon(share)) << share.toStdString();
    shoot(window(), "transcript-export-menu");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &escape);
    ASSERT_TRUE(waitUntil([&] { return !shown("shareText"); }, std::chrono::seconds(5)));

    // The red of deleting: in the More menu, then on the question's button.
    click(sceneItem("moreMenu"));
    ASSERT_TRUE(waitUntil([&] { return shownAtRest("deleteTranscript"); }, std::chrono::seconds(5)));
    shoot(window(), "transcript-more-menu");
    click(sceneItem("deleteTranscript"));
    ASSERT_TRUE(waitUntil([&] { return shownAtRest("confirmDelete"); }, std::chrono::seconds(5)));
    shoot(window(), "transcript-delete-question");
    click(sceneItem("cancelDelete"));
    ASSERT_TRUE(waitUntil([&] { return !shown("confirmDelete"); }, std::chrono::seconds(5)));

    // Not transcribed yet: the orange banner's text is read like every other text.
    model->setSelection(pending.id);
    ASSERT_TRUE(waitUntil([&] { return shown("transcribeBanner"); }, std::chrono::seconds(5)));
    const QImage notTranscribed = shoot(window(), "transcript-not-transcribed");
    // The speech language's symbol is a globe of our own (the theme's "locale" is a flag), drawn.
    {
        QQuickItem* globe = nullptr;
        for (QQuickItem* item : sceneItem("languageMenu")->findChildren<QQuickItem*>())
            if (item->property("symbol").toString() == "globe") globe = item;
        ASSERT_TRUE(globe);
        EXPECT_EQ(globe->property("source").toUrl().fileName(), "globe.svg");
        const auto drawn = symbolContrasts(notTranscribed, globe);
        ASSERT_EQ(drawn.size(), 1);
        EXPECT_GE(drawn[0].ratio, 3.0);
        const QRect area = globe->mapRectToScene(globe->boundingRect()).toAlignedRect();
        int ink = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (contrast(notTranscribed.pixelColor(x, y), drawn[0].background) > 2) ++ink;
        EXPECT_GT(ink, area.width() * area.height() / 8) << "the globe is not drawn";
    }
    // "Transcribe now" is the banner's prominent button: filled with the accent, its text light
    // on it.
    {
        QQuickItem* button = sceneItem("transcribeNow");
        ASSERT_TRUE(button);
        EXPECT_EQ(backgroundUnder(notTranscribed, button).rgb(), themeColour("accent").rgb()) << "not filled";
        const auto texts = textContrasts(notTranscribed, button);
        ASSERT_EQ(texts.size(), 1);
        EXPECT_EQ(texts[0].what, "Transcribe now");
        EXPECT_GT(texts[0].colour.lightnessF(), 0.8) << texts[0].colour.name().toStdString();
        EXPECT_GE(texts[0].ratio, 4.5) << texts[0].colour.name().toStdString() << " on "
                                       << texts[0].background.name().toStdString();
    }

    model->setSelection(importing.id);
    shoot(window(), "transcript-import-at-40");

    harness->engine->gate.open();
    ASSERT_TRUE(waitUntil([&] { return !model->isBusy(importing.id); }, std::chrono::seconds(5)));

    // Transcribed, not summarised yet: the offer to summarise, its symbol in the accent.
    ASSERT_TRUE(waitUntil([&] { return shown("summaryButton"); }, std::chrono::seconds(5)));
    shoot(window(), "transcript-summary-offer");
}

INSTANTIATE_TEST_SUITE_P(Scheme, TranscriptScreenshotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace quillora::test
