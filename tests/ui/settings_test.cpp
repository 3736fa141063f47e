// Settings and support: the language states, the engine and summary lines, the exact mail links.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/support/model_harness.h"
#include "app/ui/desktop_opener.h"
#include "app/ui/summarizer_status.h"
#include "engine/summarizer.h"
#include "platform/language_model_probe.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

// Drives the real SettingsWindow.qml on a model from a test harness and checks what the window
// shows, what the model holds and which links it asks the desktop to open. SetUp replaces two
// hooks shared by the whole process, the link opener and the language model probe, and TearDown
// takes both out again before the fixture goes. Window tests call openWith first, since it makes
// the model and the window, then reach the controls by object name.
class SettingsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        harness = std::make_unique<Harness>();
        // The desktop answers as the test says.
        ui::DesktopOpener::setOpener([this](const QUrl& url, ui::DesktopOpener::Done done) {
            urls << url;
            // Answers inside the call, with `opens` as it stands at that moment, so a test can
            // change the desktop's answer between clicks.
            done(opens);
        });
        ui::SummarizerStatus::setProbe(&probe);
    }
    void TearDown() override {
        // The opener set above captures this fixture and the probe is one of its members, so
        // neither may stay installed once the test ends.
        ui::DesktopOpener::setOpener({});
        ui::SummarizerStatus::setProbe(nullptr);
        // The window was given a pointer to the harness's model, so the base class tears down
        // before the harness is dropped.
        UiTest::TearDown();
        harness.reset();
    }
    // With false no languages are asked for here, which leaves the window in its loading state;
    // with true the window is made only after loading has ended, even if the list came out empty.
    void openWith(bool loadLanguages) {
        model = &harness->make();
        if (loadLanguages) {
            model->loadLanguages();
            ASSERT_TRUE(waitUntil([this] { return model->languagesLoaded(); }, std::chrono::seconds(5)));
        }
        // Set so that the Done button has something to clear: the first test expects it to be
        // false after the click.
        model->setShowSettings(true);
        create("SettingsWindow.qml", {{"model", QVariant::fromValue(model)}});
        roundTrip();
    }

    std::unique_ptr<Harness> harness;
    // Borrowed from the harness: null until openWith, and not to be used after TearDown.
    AppModel* model = nullptr;
    QList<QUrl> urls;
    bool opens = true;
    std::atomic<LanguageModelStatus> modelStatus{LanguageModelStatus::notReady};
    // Declared after modelStatus, so it is destroyed first and its function cannot read a status
    // that is already gone.
    LanguageModelProbe probe{[this](std::stop_token) { return modelStatus.load(); }, std::chrono::hours(1)};
};

TEST_F(SettingsTest, FixedSizeWindowWithItsLines) {
    openWith(false);
    EXPECT_EQ(window()->size(), QSize(500, 600));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(window()->minimumSize(), QSize(500, 600));
    EXPECT_EQ(window()->maximumSize(), QSize(500, 600));
    EXPECT_TRUE(shown("settingsLanguagesLoading"));
    EXPECT_EQ(text("speechEngine"), "PocketSphinx, on this device");
    EXPECT_EQ(text("supportAddress"), QStringLiteral(QUILLORA_SUPPORT_EMAIL));
    EXPECT_EQ(text("version"), QStringLiteral(QUILLORA_VERSION));
    EXPECT_FALSE(text("summariesLine").isEmpty());

    click(find("doneButton"));
    EXPECT_FALSE(model->showSettings());
}

TEST_F(SettingsTest, LanguagesLoadedChoosingWritesTheSetting) {
    openWith(true);
    EXPECT_FALSE(shown("settingsLanguagesLoading"));
    QQuickItem* picker = find("settingsLanguagePicker");
    ASSERT_TRUE(picker && picker->isVisible());
    const int count = picker->property("count").toInt();
    ASSERT_EQ(count, 3);
    const int current = picker->property("currentIndex").toInt();
    // An index of -1 would mean that nothing is selected.
    ASSERT_GE(current, 0) << "the chosen language is not shown";
    EXPECT_EQ(picker->property("currentValue").toString(), QString::fromStdString(model->languageID()));
    EXPECT_FALSE(picker->property("displayText").toString().isEmpty());
    // Picks a different entry whatever the current one is, wrapping at the end: with three
    // languages, 2 becomes (2 + 1) % 3 = 0.
    const int other = (current + 1) % count;
    picker->setProperty("currentIndex", other);
    // Setting currentIndex from code does not emit activated, which stands for a choice by the
    // user, so the signal is raised by hand.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, other));
    // The result of the wait is dropped because the check after it compares again and prints both
    // values on failure.
    eventually([&] { return QString::fromStdString(model->languageID()) == picker->property("currentValue").toString(); });
    EXPECT_EQ(QString::fromStdString(model->languageID()), picker->property("currentValue").toString());
}

TEST_F(SettingsTest, LoadedButNoneOfferedShowsTheNoLanguageSentence) {
    // Has to come before openWith, which makes the model and loads the languages.
    harness->languages.clear();
    openWith(true);
    EXPECT_FALSE(shown("settingsLanguagesLoading")) << "loading forever";
    EXPECT_TRUE(shown("settingsNoLanguage"));
    EXPECT_EQ(text("settingsNoLanguage"),
              "No language can be transcribed on this device without the internet, so there is no live transcript. "
              "Recording still works and is saved.");
}

TEST_F(SettingsTest, MailLinksAreExact) {
    openWith(false);
    click(find("requestFeature"));
    click(find("writeToSupport"));
    ASSERT_EQ(urls.size(), 2);
    const QString v = QStringLiteral(QUILLORA_VERSION);
    const QString address = QStringLiteral(QUILLORA_SUPPORT_EMAIL);
    // Compared in encoded form, so the escapes count too: %0A is a line break and %E2%80%A6 is the
    // UTF-8 of the ellipsis character.
    EXPECT_EQ(urls[0].toString(QUrl::FullyEncoded),
              "mailto:" + address + "?subject=Quillora%20" + v + ":%20a%20feature%20I%20would%20like" +
                  "&body=Hello,%0A%0AI%20would%20like%20Quillora%20to%E2%80%A6%0A%0A(Quillora%20" + v + "%20on%20Linux)");
    EXPECT_EQ(urls[1].toString(QUrl::FullyEncoded), "mailto:" + address);
    EXPECT_FALSE(model->alert());
}

// The alert is the settings window's own: the main window behind it shows none.
TEST_F(SettingsTest, ALinkNothingOpensSaysSo) {
    openWith(false);
    opens = false;
    for (const char* button : {"requestFeature", "writeToSupport"}) {
        SCOPED_TRACE(button);
        click(find(button));
        ASSERT_TRUE(eventually([&] { return shownAtRest("settingsAlertMessage"); })) << "no alert over the settings";
        EXPECT_NE(text("settingsAlertMessage").indexOf(QStringLiteral(QUILLORA_SUPPORT_EMAIL)), -1)
            << text("settingsAlertMessage").toStdString();
        // The alert is dereferenced only when the check fails, which is exactly when there is one.
        EXPECT_FALSE(model->alert()) << *model->alert();
        click(sceneItem("settingsAlertOk"));
        // The first button's alert has to be gone before the next pass, or it could be taken for
        // the second button's.
        EXPECT_TRUE(eventually([&] { return goneAtRest("settingsAlertMessage"); }));
    }
}

// The real opener: a program that finds nothing to open ends with a failure code.
TEST_F(SettingsTest, TheDesktopsOpenerReportsWhetherAProgramTookTheLink) {
    // Takes out the fixture's recording opener, so that open() runs the program named in
    // QUILLORA_OPENER.
    ui::DesktopOpener::setOpener({});
    QTemporaryDir dir;
    struct Case {
        const char* name;
        const char* script;  // "" for a program that does not exist
        bool opened;
    };
    const Case cases[] = {
        {"opened", "#!/bin/sh\nexit 0\n", true},
        {"no program for it", "#!/bin/sh\nexit 3\n", false},
        {"no opener installed", "", false},
    };
    const QByteArray saved = qgetenv("QUILLORA_OPENER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name).replace(' ', '-'));
        // With an empty script no file is written, so the path names a program that does not
        // exist.
        if (*c.script) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.script);
            // Closing writes out the buffered text, and Linux refuses to run a file that is still
            // open for writing.
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        qputenv("QUILLORA_OPENER", path.toUtf8());
        // Empty until the callback runs, which tells "no answer yet" from an answer of false.
        std::optional<bool> answer;
        int answers = 0;
        ui::DesktopOpener::open(QUrl(QStringLiteral("mailto:someone@example.com")), [&](bool opened) {
            answer = opened;
            ++answers;
        });
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, std::chrono::seconds(10)));
        EXPECT_EQ(*answer, c.opened);
        // The process is deleted in a later round; no second answer can come after that.
        roundTrip();
        EXPECT_EQ(answers, 1);
    }
    qputenv("QUILLORA_OPENER", saved);
}

TEST_F(SettingsTest, TheSummariesLineFollowsTheLanguageModel) {
    openWith(false);
    struct Case {
        LanguageModelStatus status;
        const char* expected;  // "" for the reason of the status
    };
    const Case cases[] = {
        {LanguageModelStatus::notReady, ""},
        {LanguageModelStatus::available,
         "Summaries, key points and action items are written on this device by the local language model."},
        {LanguageModelStatus::noServer, ""},
    };
    for (const Case& c : cases) {
        // The status is changed before the refresh, so that the probe's function reads the new
        // value when asked again.
        modelStatus = c.status;
        probe.refresh();
        // For available the sentence in the table is used; for notReady and noServer the text
        // comes from Summarizer::reasonFor, so a reworded reason needs no change here.
        const QString expected = *c.expected ? QString::fromUtf8(c.expected)
                                             : QString::fromStdString(Summarizer::reasonFor(c.status).value());
        EXPECT_TRUE(waitUntil([&] { return text("summariesLine") == expected; }, std::chrono::seconds(5)))
            << text("summariesLine").toStdString();
    }
}

TEST_F(SettingsTest, TheLanguagePickerHasARowOfItsOwn) {
    openWith(true);
    QQuickItem* label = find("settingsLanguageLabel");
    QQuickItem* picker = find("settingsLanguagePicker");
    ASSERT_TRUE(label && picker);
    EXPECT_EQ(label->property("text").toString(), "Language for new recordings and imports");
    // Each item's box is turned into scene coordinates, as boxes measured in different parents
    // could not be compared.
    const QRectF pickerBox = picker->mapRectToScene(QRectF(0, 0, picker->width(), picker->height()));
    // Nothing else of the form overlaps the picker.
    for (const char* other : {"settingsLanguageLabel", "speechEngine", "summariesLine", "requestFeature",
                              "writeToSupport", "supportAddress", "version"}) {
        QQuickItem* item = find(other);
        ASSERT_TRUE(item) << other;
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        // Boxes that only share an edge do not intersect: one ending at 40 and one starting at 40
        // pass.
        EXPECT_FALSE(box.intersects(pickerBox)) << other;
    }
    EXPECT_GE(pickerBox.left(), 0);
    // The right edge of a QRectF is left plus width, so a picker from 20 that is 480 wide ends at
    // 500 and still fits a window 500 wide.
    EXPECT_LE(pickerBox.right(), window()->width());
}

}  // namespace
}  // namespace quillora::test

