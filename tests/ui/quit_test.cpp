// Quitting: every trigger goes through one controller; a recording under way is finished and
// stored first, repeated requests fold into the one waiting, a failed save holds the first quit.
#include <csignal>

#include <QSignalSpy>
#include <QTest>

#include "app/quit_controller.h"
#include "app/signal_relay.h"
#include "app/support/model_harness.h"
#include "app/ui/shell.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

// ---- The controller's logic alone ----
using Asker = QuitController::Asker;

// Checks quitting at two levels: first QuitController alone over Ops, which counts the calls and
// keeps the callback of a finishing recording, then the shell with the real model, main window and
// signal relay. A request that meets a busy recorder shows the sheet, has the recording finished
// once and quits when the callback comes. An idle one flushes and quits at once, unless the flush
// fails and a person asked. Quitting only raises a counter at both levels, so a test can go on
// checking afterwards.
struct Ops {
    bool flushOk = true;
    bool busy = false;
    int flushes = 0, shows = 0, finishes = 0, quits = 0;
    // Empty until the controller asks for the recording to be finished. Calling it plays the
    // moment when the take is stored.
    std::function<void()> pending;

    // The lambdas hold this object's address, so an Ops must stay in place and outlive its
    // controller; the tests declare it first. The braces follow the order of the fields of
    // Operations: flush, busy, show, finish, quit.
    QuitController::Operations make() {
        return {[this] { ++flushes; return flushOk; }, [this] { return busy; }, [this] { ++shows; },
                [this](std::function<void()> done) { ++finishes; pending = std::move(done); },
                [this] { ++quits; }};
    }
};

TEST(QuitController, IdleQuitsAtOnceAfterFlushing) {
    Ops ops;
    QuitController c(ops.make());
    c.request();
    EXPECT_EQ(ops.quits, 1);
    // Only that a flush happened is required; how many there are is left open.
    EXPECT_GE(ops.flushes, 1);
    EXPECT_EQ(ops.shows, 0);
    c.request();  // nothing more once quitting
    EXPECT_EQ(ops.quits, 1);
}

TEST(QuitController, RecordingWaitsShowsTheSheetAndFoldsRepeatedRequests) {
    Ops ops;
    ops.busy = true;
    QuitController c(ops.make());
    c.request();
    c.request();
    c.request();
    EXPECT_EQ(ops.quits, 0);
    EXPECT_EQ(ops.finishes, 1);
    EXPECT_EQ(ops.shows, 1);
    EXPECT_TRUE(c.waiting());
    // Cleared before the callback, so that the controller finds the recorder idle if it asks
    // again.
    ops.busy = false;
    ops.pending();
    EXPECT_EQ(ops.quits, 1);
    EXPECT_FALSE(c.waiting());
}

TEST(QuitController, FailedFlushHoldsTheFirstQuitOnlyAndDeactivationFlushes) {
    Ops ops;
    ops.flushOk = false;
    QuitController c(ops.make());
    c.request();
    EXPECT_EQ(ops.quits, 0);
    // The flush fails this time as well, yet the second request goes through: the person has had
    // the chance to read the alert.
    c.request();
    EXPECT_EQ(ops.quits, 1);

    Ops other;
    QuitController d(other.make());
    d.deactivated();
    d.deactivated();
    // Deactivations do not fold as requests do: each one flushes, and neither quits.
    EXPECT_EQ(other.flushes, 2);
    EXPECT_EQ(other.quits, 0);
}

TEST(QuitController, NobodyReadsTheAlertOfAnUnattendedQuitSoAFailedFlushDoesNotHoldIt) {
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "idle");
        Ops ops;
        ops.flushOk = false;
        ops.busy = recording;
        QuitController c(ops.make());
        c.request(Asker::System);
        if (recording) {
            EXPECT_EQ(ops.finishes, 1) << "the recording is finished and stored first";
            ASSERT_TRUE(ops.pending);
            ops.busy = false;
            ops.pending();
        }
        EXPECT_EQ(ops.quits, 1);
        EXPECT_GE(ops.flushes, 2) << "what could be written is tried again at the end";
    }
    // A person's quit already held goes through when a signal comes.
    Ops ops;
    ops.flushOk = false;
    QuitController c(ops.make());
    c.request(Asker::Person);
    EXPECT_EQ(ops.quits, 0);
    c.request(Asker::System);
    EXPECT_EQ(ops.quits, 1);
}

// ---- Over the real model and the main window ----

enum class Trigger { CtrlQ, WindowClose, Sigterm, Sigint };
// The trace prints these as numbers, so "phase 3" in a failure means Paused.
enum class Phase { Idle, Preparing, Recording, Paused, Saving };

const char* name(Trigger t) {
    switch (t) {
    case Trigger::CtrlQ: return "Ctrl+Q";
    case Trigger::WindowClose: return "window close";
    case Trigger::Sigterm: return "SIGTERM";
    case Trigger::Sigint: return "SIGINT";
    }
    return "";
}

// Wires the shell's operations to the real model, except for quitting, which is counted. The
// keyboard and the window's close button reach the shell through the window, signals through the
// relay.
class QuitWindowTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        harness = std::make_unique<Harness>();
        // Added before the model is made, so that the model has it from the start. The tests edit
        // its title to have a change waiting to be saved.
        stored = harness->addStored("Weekly call", 1000);
        model = &harness->make();
        QuitController::Operations ops;
        ops.flushSaves = [this] { return model->flushSaves(); };
        // Every phase but Idle counts, so a quit also waits for a recorder that is still preparing
        // or already saving.
        ops.recordingUnderWay = [this] { return model->recorder()->phase() != RecorderControl::Phase::Idle; };
        ops.showRecorder = [this] { model->setShowRecorder(true); };
        ops.finishRecordingThen = [this](std::function<void()> done) { model->finishRecording(std::move(done)); };
        ops.quit = [this] { ++quits; };
        shell = std::make_unique<ui::Shell>(std::move(ops), nullptr);
        relay = std::make_unique<SignalRelay>();
        // Signals take the unattended path, which a failed save does not hold up. With the shell
        // as context object, the connection ends when the shell does.
        QObject::connect(relay.get(), &SignalRelay::quitRequested, shell.get(), [this] { shell->requestUnattendedQuit(); });
        create("MainWindow.qml", {{"model", QVariant::fromValue(model)}, {"shell", QVariant::fromValue(shell.get())}});
    }
    void TearDown() override {
        // The window goes before the objects it points to, and the relay before the shell it
        // calls.
        UiTest::TearDown();
        relay.reset();
        shell.reset();
        harness.reset();
    }

    // Each phase is reached through the ones before it: Paused means started, start finished, then
    // paused. Preparing returns with the start still unfinished and Saving with the stop
    // unfinished, and the test completes them itself.
    void enter(Phase phase) {
        if (phase == Phase::Idle) return;
        model->startRecording(false);
        if (phase == Phase::Preparing) return;
        harness->recorder().finishStart(true);
        if (phase == Phase::Paused) harness->recorder().pause();
        if (phase == Phase::Saving) model->stopRecording();
    }

    // Returns once the request has reached the shell and what it set off has been handled.
    void fire(Trigger t) {
        // Made before the trigger, so that a relayed signal cannot slip by uncounted.
        QSignalSpy relayed(relay.get(), &SignalRelay::quitRequested);
        switch (t) {
        case Trigger::CtrlQ: QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier); break;
        case Trigger::WindowClose: window()->close(); break;
        // The signal goes to the test program itself. The relay must exist by now, because the
        // default action of SIGTERM and SIGINT is to end the process.
        case Trigger::Sigterm: ::raise(SIGTERM); break;
        case Trigger::Sigint: ::raise(SIGINT); break;
        }
        // A key and a close are handled before they return; a signal comes round through the relay.
        if (t == Trigger::Sigterm || t == Trigger::Sigint) {
            EXPECT_TRUE(eventually([&] { return relayed.count() == 1; })) << "the signal never reached the relay";
        }
        roundTrip();
    }

    std::unique_ptr<SignalRelay> relay;
    std::unique_ptr<Harness> harness;
    AppModel* model = nullptr;
    std::unique_ptr<ui::Shell> shell;
    Transcript stored;
    int quits = 0;
};

TEST_F(QuitWindowTest, EveryTriggerInEveryPhase) {
    for (Phase phase : {Phase::Idle, Phase::Preparing, Phase::Recording, Phase::Paused, Phase::Saving}) {
        for (Trigger trigger : {Trigger::CtrlQ, Trigger::WindowClose, Trigger::Sigterm, Trigger::Sigint}) {
            SCOPED_TRACE(std::string(name(trigger)) + " in phase " + std::to_string(static_cast<int>(phase)));
            // Each of the twenty combinations needs a fresh window and model, so the fixture is
            // cycled by hand. The first call undoes the framework's own SetUp(), and the
            // framework's TearDown() undoes the last round. The counter is reset here because
            // SetUp() does not touch it.
            TearDown();
            quits = 0;
            SetUp();
            const std::size_t before = model->transcripts().size();
            // Leaves an unsaved edit, which the quit has to write in every phase; the end of the
            // round looks for it in the store.
            model->setTitle(QString::fromStdString(stored.id.text()), QStringLiteral("Edited before quitting"));
            enter(phase);

            fire(trigger);
            if (phase == Phase::Idle) {
                EXPECT_EQ(quits, 1);
            } else {
                EXPECT_EQ(quits, 0) << "quit while the recorder was busy";
                EXPECT_TRUE(model->showRecorder());
                EXPECT_TRUE(window()->isVisible());
                fire(trigger);  // folds into the waiting quit
                // A take that is still starting cannot be stopped yet, so the waiting quit has to
                // last until the start is finished.
                if (phase == Phase::Preparing) harness->recorder().finishStart(true);
                eventually([&] { return harness->recorder().stops == 1; });
                roundTrip();
                // In the Saving phase this one stop was made by enter(), and the quit must not add
                // another. In the other phases it is the quit that stops the recorder.
                EXPECT_EQ(harness->recorder().stops, 1);
                // Stopping is not enough: the result has not arrived, so there is nothing stored
                // yet.
                EXPECT_EQ(quits, 0);
                harness->recorder().finishStop(RecorderResult{"recording.m4a", {}, 0, 12, {}, true, true, false});
                eventually([&] { return quits == 1; });
                roundTrip();
                EXPECT_EQ(quits, 1);
                EXPECT_EQ(model->transcripts().size(), before + 1) << "the take is stored once";
            }
            const auto saved = harness->store->lastSaved(stored.id);
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->title, "Edited before quitting") << "the pending edit is on disk";
        }
    }
}

TEST_F(QuitWindowTest, AFailedSaveHoldsTheQuitAndShowsTheAlert) {
    harness->store->failSave = true;
    model->setTitle(QString::fromStdString(stored.id.text()), QStringLiteral("Cannot be written"));
    fire(Trigger::CtrlQ);
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(model->alert().has_value());
    EXPECT_TRUE(shown("alertDialog"));
    // Saving still fails here, so this quit goes through with the edit unwritten.
    fire(Trigger::CtrlQ);
    EXPECT_EQ(quits, 1);
}

// A person at the window reads the alert of a failed save: their first quit waits for it. A
// signal has nobody to read it: the quit goes through, and what could not be written is left as
// it was, neither deleted nor half written.
TEST_F(QuitWindowTest, AFailedSaveHoldsAPersonsQuitButNotASignal) {
    const std::pair<Trigger, bool> cases[] = {
        {Trigger::CtrlQ, true}, {Trigger::WindowClose, true}, {Trigger::Sigterm, false}, {Trigger::Sigint, false}};
    for (const auto& [trigger, held] : cases) {
        SCOPED_TRACE(name(trigger));
        TearDown();
        quits = 0;
        SetUp();
        // Taken before saving is made to fail. The same counts at the end mean that no save
        // succeeded and nothing was removed.
        const int savesBefore = harness->store->savesOf(stored.id);
        const int removesBefore = harness->store->removes;
        harness->store->failSave = true;
        model->setTitle(QString::fromStdString(stored.id.text()), QStringLiteral("Cannot be written"));
        fire(trigger);
        EXPECT_EQ(quits, held ? 0 : 1);
        if (held) {
            EXPECT_TRUE(shown("alertDialog"));
            fire(trigger);
            EXPECT_EQ(quits, 1) << "the second quit goes through";
        }
        EXPECT_EQ(harness->store->savesOf(stored.id), savesBefore);
        EXPECT_EQ(harness->store->removes, removesBefore);
    }
}

// The session manager asks for the data before it ends the application: the pending edit is
// written at once, and nothing waits for an answer.
TEST_F(QuitWindowTest, TheEndOfTheSessionWritesPendingEdits) {
    model->setTitle(QString::fromStdString(stored.id.text()), QStringLiteral("Written at logout"));
    // No session manager runs here to send the request, so the shell's answer to it is called.
    shell->sessionEnding();
    // No waiting here: the edit has to be in the store by the time sessionEnding() returns.
    ASSERT_TRUE(harness->store->lastSaved(stored.id));
    EXPECT_EQ(harness->store->lastSaved(stored.id)->title, "Written at logout");
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(model->alert().has_value());
}

TEST_F(QuitWindowTest, LeavingTheApplicationFlushesAndComingBackDoesNot) {
    model->setTitle(QString::fromStdString(stored.id.text()), QStringLiteral("Switched away"));
    const int savesBefore = harness->store->savesOf(stored.id);
    // Emitted by hand, since no real switch between applications takes place. The save is expected
    // as soon as the emit returns.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(harness->store->savesOf(stored.id), savesBefore + 1);
    EXPECT_EQ(harness->store->lastSaved(stored.id)->title, "Switched away");
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(harness->store->savesOf(stored.id), savesBefore + 1);
    EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace quillora::test
