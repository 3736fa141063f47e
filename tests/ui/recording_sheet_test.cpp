// The recording sheet: its face and toolbar per recorder phase, the language states of the
// setup form, the discard question, and live lines appended without re-creating earlier rows.
#include <QColor>
#include <QTest>

#include "ui/support/contrast.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

using Phase = RecorderControl::Phase;

// Checks the recording sheet inside the real main window. Some tests set the recorder's phase,
// status or lines directly; others click through the sheet and use finishStart(), finishStop() and
// finishCancel() to decide when the recorder completes a step, so that the states in between can
// be checked. The languages and services a test wants changed must be set before openSheet(), and
// loadLanguages() is a separate step after it. One test compares the brightness of drawn frames
// instead of reading items.
class RecordingSheetTest : public WindowTest {
protected:
    void openSheet() {
        open();
        model->setShowRecorder(true);
        // Waits for the sheet to be at rest and not merely shown, so that the clicks and keys that
        // follow meet it in place.
        ASSERT_TRUE(eventually([&] { return shownAtRest("recordingSheet"); }));
    }
};

TEST_F(RecordingSheetTest, FaceAndToolbarPerPhase) {
    openSheet();
    struct Case {
        Phase phase;
        QString status;
        const char* face;
        // Left empty where the face has no waiting text, and then not compared.
        QString waitingText;
        bool close, discard;
    };
    // Preparing and Saving come once without a status and once with one, because a status replaces
    // the phase's own text: "Saving…" gives way to "Mixing the two tracks…".
    const Case cases[] = {
        {Phase::Idle, {}, "setupFace", {}, true, false},
        {Phase::Preparing, {}, "waitingFace", "Getting ready…", false, false},
        {Phase::Preparing, "Downloading the English speech model…", "waitingFace",
         "Downloading the English speech model…", false, false},
        {Phase::Recording, {}, "recordingFace", {}, false, true},
        {Phase::Paused, {}, "recordingFace", {}, false, true},
        {Phase::Saving, {}, "waitingFace", "Saving…", false, false},
        {Phase::Saving, "Mixing the two tracks…", "waitingFace", "Mixing the two tracks…", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face + (" " + c.status.toStdString()) + " phase " + std::to_string(int(c.phase)));
        // Set before the phase, so that the phase comes up with its own text. All the cases share
        // one sheet, and an empty status also clears the one left by an earlier case.
        recorder().setStatus(c.status);
        recorder().setPhase(c.phase);
        eventually([&] {
            return shown(c.face) && shown("closeButton") == c.close && shown("discardButton") == c.discard &&
                   (c.waitingText.isEmpty() || text("waitingText") == c.waitingText);
        });
        // Exactly one face may show: the two that do not belong to the phase must be hidden.
        for (const char* face : {"setupFace", "waitingFace", "recordingFace"})
            EXPECT_EQ(shown(face), QString::fromLatin1(face) == c.face) << face;
        if (!c.waitingText.isEmpty()) {
            EXPECT_EQ(text("waitingText"), c.waitingText);
        }
        EXPECT_EQ(shown("closeButton"), c.close);
        EXPECT_EQ(shown("discardButton"), c.discard);
        if (c.phase == Phase::Recording) {
            EXPECT_TRUE(shown("pauseButton"));
            EXPECT_FALSE(shown("pausedLabel"));
            EXPECT_EQ(sceneItem("recordingDot")->property("color").value<QColor>(), themeColour("red"));
        }
        if (c.phase == Phase::Paused) {
            EXPECT_TRUE(shown("resumeButton"));
            EXPECT_TRUE(shown("pausedLabel"));
            EXPECT_EQ(sceneItem("recordingDot")->property("color").value<QColor>(), themeColour("orange"));
        }
    }
    // Outside idle the sheet cannot be dismissed by Escape.
    recorder().setPhase(Phase::Recording);
    QTest::keyClick(window(), Qt::Key_Escape);
    roundTrip();
    EXPECT_TRUE(model->showRecorder());
    EXPECT_TRUE(shownAtRest("recordingSheet"));
}

// The sheet's content is made in the background once the window has drawn, not with the window.
// Opened while that is under way (true) or once it is done, the sheet shows its content at once;
// either way it is kept.
class SheetContentTest : public RecordingSheetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SheetContentTest, MadeAfterTheFirstFrameAndThereWhenTheSheetOpens) {
    const bool openAtOnce = GetParam();
    open();
    // The closed sheet is not in the scene yet.
    auto* loader = window()->findChild<QObject*>("recordLoader");
    ASSERT_NE(loader, nullptr);
    const auto content = [&] { return loader->property("item").value<QObject*>(); };
    EXPECT_EQ(content(), nullptr) << "made with the window";
    // Set by hand, so the test decides when the making in the background may begin.
    window()->setProperty("firstFrameShown", true);
    if (!openAtOnce) {
        ASSERT_TRUE(eventually([&] { return content() != nullptr; }));
    }
    model->setShowRecorder(true);
    // Read without waiting. If the content is still being made, opening the sheet has to complete
    // it before setShowRecorder() returns.
    QObject* made = content();
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(eventually([&] { return shownAtRest("recordingSheet"); }));
    EXPECT_TRUE(shown("setupFace"));
    model->setShowRecorder(false);
    ASSERT_TRUE(eventually([&] { return !shown("recordingSheet"); }));
    model->setShowRecorder(true);
    ASSERT_TRUE(eventually([&] { return shownAtRest("recordingSheet"); }));
    // The same pointer after closing and opening again means that the content was kept.
    EXPECT_EQ(content(), made) << "made again: its state would be lost";
}

INSTANTIATE_TEST_SUITE_P(Sheet, SheetContentTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OpenedWhileBeingMade" : "OpenedOnceMade"; });

// The sheet is modal and reads so: the window around it is dimmed while it is open, and as
// bright as before once it is closed.
TEST_F(RecordingSheetTest, TheWindowBehindTheSheetIsDimmed) {
    // Gives the sidebar a row, so the strip that is measured has some content in it.
    harness->addStored("Behind the sheet", 1000);
    open();
    eventually([&] { return shown("libraryRow"); });
    const QImage before = stillFrame(window());
    model->setShowRecorder(true);
    ASSERT_TRUE(eventually([&] { return shownAtRest("recordingSheet"); }));
    const QImage during = stillFrame(window());
    QObject* sheet = window()->findChild<QObject*>("recordingSheet");
    ASSERT_TRUE(sheet);
    // The window's left, beside the sheet: the menu bar, the sidebar and its row.
    const int left = static_cast<int>(sheet->property("x").toDouble() * window()->devicePixelRatio()) - 2;
    // A sheet that covered nearly the whole width would leave no strip worth measuring.
    ASSERT_GT(left, 20);
    const QRect beside(0, 0, left, before.height());
    const double lit = meanLuminance(before.copy(beside));
    // Measured against the undimmed strip, so that the limit does not depend on the theme: 0.80
    // before must fall below 0.48.
    EXPECT_LT(meanLuminance(during.copy(beside)), 0.6 * lit) << "the window behind the sheet is not dimmed";

    model->setShowRecorder(false);
    // Waits for the sheet to have finished closing, so that the last frame is not taken halfway
    // through.
    ASSERT_TRUE(eventually([&] { return goneAtRest("recordingSheet"); }));
    EXPECT_NEAR(meanLuminance(stillFrame(window()).copy(beside)), lit, 0.01) << "the dimming stayed";
}

TEST_F(RecordingSheetTest, ClockLevelAndTitle) {
    openSheet();
    recorder().setPhase(Phase::Recording);
    recorder().setElapsed(75.4);
    recorder().setLevel(0.0f);
    QQuickItem* fill = sceneItem("levelFill");
    QQuickItem* bar = sceneItem("levelBar");
    ASSERT_TRUE(fill && bar);
    // The fill glides to its width.
    eventually([&] { return text("elapsed") == "1:15" && std::abs(fill->width() - bar->width() * 0.02) <= 0.5; });
    EXPECT_EQ(text("elapsed"), "1:15");
    EXPECT_NEAR(fill->width(), bar->width() * 0.02, 0.5) << "silence still shows a sliver";
    EXPECT_EQ(text("sheetTitle"), "New recording");
    model->setRecordMeeting(true);
    eventually([&] { return text("sheetTitle") == "Record a meeting"; });
    EXPECT_EQ(text("sheetTitle"), "Record a meeting");
}

TEST_F(RecordingSheetTest, LanguageStatesOfTheSetupForm) {
    // The languages arrive when the test lets them.
    auto gate = std::make_shared<Gate>();
    // Set before the sheet opens, because it changes the services that the model gets. The closure
    // shares the gate and has its own copy of the languages, so it does not depend on this
    // function's locals.
    adjust = [gate, langs = harness->languages](AppServices& s) {
        s.supportedLanguages = [gate, langs] {
            // A default stop token never asks to stop, so only opening the gate lets the languages
            // through.
            gate->pass(std::stop_token{});
            return langs;
        };
    };
    openSheet();
    QQuickItem* start = sceneItem("startRecording");
    ASSERT_TRUE(start);
    EXPECT_TRUE(shown("languagesLoading"));
    // A recording cannot be started while the list is still loading; contrast the finished but
    // empty list in NoLanguageStillRecords.
    EXPECT_FALSE(start->isEnabled());
    gate->open();
    loadLanguages();
    EXPECT_FALSE(shown("languagesLoading"));
    EXPECT_TRUE(shown("languagePicker"));
    EXPECT_TRUE(start->isEnabled());

    model->setRecordMeeting(true);
    eventually([&] { return shown("sourceFootnote"); });
    EXPECT_EQ(text("sourceFootnote"),
              QString::fromUtf8("Your microphone is labelled “Me” and the computer's sound “Others”. Use headphones so "
                                "the other voices are not picked up by your microphone too."));
    recorder().setError("Quillora may not use the microphone. Allow it in your system's sound or privacy settings, then try again.");
    eventually([&] { return shown("setupError"); });
    EXPECT_TRUE(shown("setupError"));
    EXPECT_EQ(sceneItem("setupError")->property("color").value<QColor>(), themeColour("red"));

    // The error shown above does not block another try. The start is left unfinished here, which
    // keeps the waiting face up.
    click(start);
    EXPECT_EQ(recorder().starts, 1);
    EXPECT_TRUE(recorder().meeting);
    EXPECT_TRUE(shown("waitingFace"));
}

TEST_F(RecordingSheetTest, NoLanguageStillRecords) {
    // Done before the sheet opens, so that the load ends with an empty list. That counts as
    // loaded: the note takes the picker's place and recording stays possible.
    harness->languages.clear();
    openSheet();
    loadLanguages();
    EXPECT_TRUE(shown("noLanguage"));
    EXPECT_FALSE(shown("languagePicker"));
    EXPECT_TRUE(sceneItem("startRecording")->isEnabled());
}

TEST_F(RecordingSheetTest, DiscardQuestion) {
    openSheet();
    loadLanguages();
    click(sceneItem("startRecording"));
    recorder().finishStart(true);
    ASSERT_TRUE(eventually([&] { return shown("discardButton"); }));

    click(sceneItem("discardButton"));
    eventually([&] { return shownAtRest("discardQuestion"); });
    EXPECT_TRUE(shown("discardQuestion"));
    click(sceneItem("keepRecording"));
    // The question gone is what a cancel would have come before.
    eventually([&] { return goneAtRest("discardQuestion"); });
    roundTrip();
    EXPECT_FALSE(shown("discardQuestion"));
    // Keeping the recording must not reach the recorder at all: no cancel is counted and the phase
    // stays as it was.
    EXPECT_EQ(recorder().cancels, 0);
    EXPECT_EQ(recorder().phase(), Phase::Recording);

    click(sceneItem("discardButton"));
    ASSERT_TRUE(eventually([&] { return shownAtRest("discardRecording"); }));
    click(sceneItem("discardRecording"));
    // The cancel is asked for at once but completes only with finishCancel(), which leaves room to
    // check the sheet in between.
    EXPECT_EQ(recorder().cancels, 1);
    EXPECT_TRUE(model->showRecorder()) << "the sheet stays until the take is thrown away";
    recorder().finishCancel();
    eventually([&] { return !model->showRecorder(); });
    roundTrip();
    EXPECT_FALSE(model->showRecorder());
    // A discarded take leaves no transcript behind.
    EXPECT_TRUE(model->transcripts().empty());
}

TEST_F(RecordingSheetTest, StopAndSaveClosesOnceStored) {
    openSheet();
    loadLanguages();
    click(sceneItem("startRecording"));
    recorder().finishStart(true);
    ASSERT_TRUE(eventually([&] { return shown("stopButton"); }));
    click(sceneItem("stopButton"));
    EXPECT_EQ(recorder().stops, 1);
    // The recorder has been told to stop but has delivered nothing yet, so the sheet waits.
    EXPECT_TRUE(shown("waitingFace"));
    recorder().finishStop(RecorderResult{"recording.m4a", {}, 0, 12, {}, true, true, false});
    // Both are waited for together, so the test does not depend on whether the sheet closes or the
    // transcript appears first.
    eventually([&] { return !model->showRecorder() && !model->transcripts().empty(); });
    EXPECT_FALSE(model->showRecorder());
    ASSERT_EQ(model->transcripts().size(), 1u);
}

TEST_F(RecordingSheetTest, LiveLinesAreAppendedWithoutRecreatingEarlierRows) {
    openSheet();
    recorder().setPhase(Phase::Recording);
    eventually([&] { return shown("livePlaceholder"); });
    EXPECT_TRUE(shown("livePlaceholder"));

    auto lines = segmentsOf({"First sentence."}, Speaker::me);
    recorder().lines()->setLines(lines);
    eventually([&] { return sceneItems("liveLine").size() == 1 && !shown("livePlaceholder"); });
    auto rows = sceneItems("liveLine");
    ASSERT_EQ(rows.size(), 1);
    // A QPointer turns null when its item is destroyed, so a row that was made again is noticed. A
    // plain pointer would be left dangling.
    QPointer<QQuickItem> first = rows[0];
    EXPECT_FALSE(shown("livePlaceholder"));

    auto more = segmentsOf({"First sentence.", "Second one.", "Third."}, Speaker::me);
    // Puts back the very segment already on show, so that the new list differs from the old one
    // only by what follows it.
    more[0] = lines[0];
    more[1].speaker = Speaker::others;
    recorder().lines()->setLines(more);
    recorder().setVolatileText("and then");
    // The volatile text has an item of its own and does not count as a line: three lines plus "and
    // then" still make three rows.
    eventually([&] { return sceneItems("liveLine").size() == 3 && shown("volatileText"); });
    rows = sceneItems("liveLine");
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(first) << "the first row was re-created";
    // Being alive is not enough: the first row must also still be among those in the scene.
    EXPECT_TRUE(rows.contains(first.data()));
    EXPECT_TRUE(shown("volatileText"));
    EXPECT_EQ(text("volatileText"), "and then");
}

}  // namespace
}  // namespace quillora::test
