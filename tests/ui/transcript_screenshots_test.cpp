// Pictures of the transcript view for a person to look at, written as PNGs into the build
// folder's "screenshots" folder (or $QUILLORA_SCREENSHOTS): a fixture library with a meeting, an
// import being transcribed at 40 % and a recording not yet transcribed.
#include <fstream>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QApplication>

#include "core/library_store.h"
#include "platform/player_backend.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

using std::chrono::milliseconds;

class StillBackend : public audio::PlayerBackend {
public:
    void open(const std::filesystem::path&) override {}
    double duration() const override { return 95; }
    double position() const override { return position_; }
    void setPosition(double t) override { position_ = t; }
    void play() override { playing_ = true; }
    void pause() override { playing_ = false; }
    void stop() override { playing_ = false; }
    void setRate(float) override {}
    bool isPlaying() const override { return playing_; }
    void setFinishedHandler(std::function<void()>) override {}

private:
    double position_ = 0;
    bool playing_ = false;
};

class TranscriptScreenshotTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        adjust = [](AppServices& s) { s.playerBackend = [] { return std::make_unique<StillBackend>(); }; };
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
        add("Recording 12 Dec", SourceKind::recording, 1'765'200'000, {}, true);
        return meeting;
    }
    void shoot(QQuickWindow* w, const QString& name) {
        spin(milliseconds(150));
        const QImage image = w->grabWindow();
        ASSERT_FALSE(image.isNull()) << name.toStdString();
        EXPECT_GT(image.width(), 100);
        const QString path = folder + "/" + name + ".png";
        ASSERT_TRUE(image.save(path)) << path.toStdString();
    }

    QString folder;
    Transcript importing;
};

TEST_F(TranscriptScreenshotTest, TranscriptInItsStates) {
    const Transcript meeting = fixture();
    harness->engine->reportBeforeGate = 0.4;
    open();
    loadLanguages();
    window()->resize(1100, 720);
    model->transcribe(QString::fromStdString(importing.id.text()));
    ASSERT_TRUE(harness->engine->gate.waitEntered(1));

    // A transcript playing with a fresh highlight.
    const QString id = QString::fromStdString(meeting.id.text());
    model->requestJump(id, QString::fromStdString(meeting.segments[5].id.text()));
    spin(milliseconds(700));
    model->player()->play(24.0);
    spin(milliseconds(150));
    shoot(window(), "transcript-playing-highlight");

    click(sceneItem("editButton"));
    shoot(window(), "transcript-edit-mode");
    click(sceneItem("editButton"));
    model->player()->pause();

    model->setSelection(importing.id);
    shoot(window(), "transcript-import-at-40");

    harness->engine->gate.open();
    ASSERT_TRUE(waitUntil([&] { return !model->isBusy(importing.id); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quillora::test
