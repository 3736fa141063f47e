// Saving 0.6 s after the last edit, flushes, deletion and the work it stops.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/support/model_harness.h"

namespace quillora {
namespace {

using namespace test;

// Two stored transcripts and a model made over them; the save timer's clock moves only when a test
// advances it. Alpha is row 0 of the list and Beta row 1, which the tests that name a row rely on.
// The fixture's own copies keep their ids after a deletion but do not follow the model's edits, so
// current asks the model.
class SavingTest : public ::testing::Test {
public:
    Harness h;
    Transcript a, b;
    void SetUp() override {
        a = h.addStored("Alpha", 200);
        b = h.addStored("Beta", 100);
        h.make();
    }
    AppModel& m() { return h.model(); }
    QString id(const Transcript& t) { return QString::fromStdString(t.id.text()); }
    // Gives a copy to change and hand back through update. The id must be in the library:
    // transcript gives null for an unknown one, and this dereferences it.
    Transcript current(const Transcript& t) { return *m().transcript(t.id); }
};

TEST_F(SavingTest, DebounceWritesOnceAfterThePauseWithTheVersionThen) {
    struct Case {
        const char* fault;
        std::function<void(SavingTest&)> act;
        int alphaSaves, betaSaves;
        std::string alphaTitle;
    };
    const Case cases[] = {
        {"three quick edits write three times, or not the last",
         [](SavingTest& s) {
             // The edits come at 0, 200 and 400 ms and the clock stands at 600 ms after the loop.
             // A timer that counted from the first edit would fire by then; one restarted by each
             // edit is due at 400 + 600 = 1000 ms.
             for (auto title : {"A1", "A2", "A3"}) {
                 s.m().setTitle(s.id(s.a), title);
                 s.h.scheduler->advance(200ms);
             }
             EXPECT_EQ(s.h.store->savesOf(s.a.id), 0) << "written before the pause";
             s.h.scheduler->advance(400ms);
         },
         1, 0, "A3"},
        {"a save now leaves the timer running and writes twice",
         [](SavingTest& s) {
             s.m().setTitle(s.id(s.a), "typed");
             auto t = s.current(s.a);
             t.title = "done";
             // The true asks for a write at once, which must also take the pending save away. The
             // 2 s after it would let a timer still running make a second write.
             s.m().update(t, true);
             s.h.scheduler->advance(2s);
         },
         1, 0, "done"},
        {"the edit of one transcript cancels the other's save",
         [](SavingTest& s) {
             s.m().setTitle(s.id(s.a), "A!");
             s.h.scheduler->advance(300ms);
             // Alpha is due at 600 ms and Beta, edited at 300 ms, at 900 ms. With one timer for
             // both, this edit would drop Alpha's save.
             s.m().setTitle(s.id(s.b), "B!");
             s.h.scheduler->advance(2s);
         },
         1, 1, "A!"},
        {"a job's result saved by the model is overwritten by a stale pending version",
         [](SavingTest& s) {
             s.m().setTitle(s.id(s.a), "renamed");
             auto t = s.current(s.a);
             t.needsTranscription = false;
             t.segments = segmentsOf({"new words"});
             // The title and the job's result reach the model at the same instant, so 600 ms is
             // the deadline of both and one write has to hold both.
             s.m().update(t, false);
             s.h.scheduler->advance(600ms);
         },
         1, 0, "renamed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        h.store->saved.clear();
        c.act(*this);
        EXPECT_EQ(h.store->savesOf(a.id), c.alphaSaves);
        EXPECT_EQ(h.store->savesOf(b.id), c.betaSaves);
        if (c.alphaSaves) {
            EXPECT_EQ(h.store->lastSaved(a.id)->title, c.alphaTitle);
        }
        // A timer left over would fire in the next case and spoil its counts.
        EXPECT_EQ(h.scheduler->pending(), 0u);
    }
    // The job case: what was written is the model's version at the deadline.
    EXPECT_EQ(h.store->lastSaved(a.id)->segments.front().text, "new words");
}

TEST_F(SavingTest, UnknownIdsAndDeletedTranscriptsAreNeverWritten) {
    Transcript stranger;
    stranger.title = "not in the library";
    m().update(stranger, true);
    m().update(stranger, false);
    m().setTitle(QString::fromStdString(stranger.id.text()), "x");
    // Longer than the 0.6 s pause, so a timer wrongly started by one of the calls above would have
    // fired.
    h.scheduler->advance(1s);
    EXPECT_FALSE(std::filesystem::exists(h.folder(stranger.id))) << "an unknown id created a folder";
    EXPECT_EQ(m().transcript(stranger.id), nullptr);

    m().setTitle(id(a), "edited then deleted");
    m().deleteTranscript(a.id);
    // The edit was still waiting when its transcript was deleted. A flush and then the passing of
    // the deadline give it both chances to be written.
    EXPECT_TRUE(m().flushSaves());
    h.scheduler->advance(1s);
    EXPECT_EQ(h.store->savesOf(a.id), 0);
    EXPECT_FALSE(std::filesystem::exists(h.folder(a.id))) << "a late save re-created the deleted folder";
    EXPECT_FALSE(m().alert());
}

TEST_F(SavingTest, AFailedSaveStaysPendingAndFlushTriesAgain) {
    h.store->failSave = true;
    m().setTitle(id(a), "unsaved");
    h.scheduler->advance(600ms);
    EXPECT_EQ(m().alert(), "The transcript could not be saved: The disk is full.");
    EXPECT_EQ(h.scheduler->pending(), 0u) << "a failed save must not retry on a timer";
    EXPECT_FALSE(m().flushSaves()) << "flush reported success while the save failed";

    h.store->failSave = false;
    EXPECT_TRUE(m().flushSaves());
    EXPECT_EQ(h.store->lastSaved(a.id)->title, "unsaved");
    h.store->saved.clear();
    EXPECT_TRUE(m().flushSaves()) << "nothing pending";
    EXPECT_TRUE(h.store->saved.empty());
}

TEST_F(SavingTest, AFailedDeletionKeepsTheTranscriptItsSelectionAndItsEdits) {
    m().setSelection(a.id);
    m().setTitle(id(a), "keep me");
    h.store->failRemove = true;
    m().deleteTranscript(a.id);
    EXPECT_EQ(m().alert(), "The transcript could not be deleted: The folder is in use.");
    ASSERT_NE(m().transcript(a.id), nullptr);
    EXPECT_EQ(m().selection(), a.id);
    // The clock was not advanced since the edit, so this save was made by the failed deletion call
    // and not by the timer.
    ASSERT_TRUE(h.store->lastSaved(a.id)) << "the pending edit was dropped with the failed deletion";
    EXPECT_EQ(h.store->lastSaved(a.id)->title, "keep me");

    h.store->failRemove = false;
    m().setSelection(b.id);
    m().deleteTranscript(a.id);
    EXPECT_EQ(m().transcript(a.id), nullptr);
    EXPECT_EQ(m().selection(), b.id) << "deleting another transcript moved the selection";
    m().deleteTranscript(b.id);
    EXPECT_FALSE(m().selection());
    EXPECT_TRUE(m().transcripts().empty());
}

TEST_F(SavingTest, DeletionStopsTheWorkOnItAndItsLateEndIsSilent) {
    struct Case {
        const char* fault;
        std::function<void(SavingTest&, const Uuid&)> start;
        Gate& (*gate)(Harness&);
    };
    const Case cases[] = {
        {"transcription",
         [](SavingTest& s, const Uuid& id) { s.m().transcribe(id); },
         [](Harness& h) -> Gate& { return h.engine->gate; }},
        {"summary",
         [](SavingTest& s, const Uuid& id) { s.m().summarize(id); },
         [](Harness& h) -> Gate& { return h.summarizer->gate; }},
    };
    // Makes the transcription end with an error after its stop, which must not become an alert.
    h.engine->fail = [](const EngineScript::Call&) { throw Error("The engine broke."); };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case deletes its transcript, so the second needs another. The reference is to the
        // fixture's copy, whose id outlives the deletion.
        const Transcript& t = n == 0 ? a : b;
        c.start(*this, t.id);
        ASSERT_TRUE(c.gate(h).waitEntered(1));
        m().deleteTranscript(t.id);
        EXPECT_TRUE(c.gate(h).stopRequested(0)) << "the deletion did not stop the " << c.fault;
        // A late error could raise its alert only as the worker ends, so the checks below wait for
        // that.
        EXPECT_TRUE(waitUntil([&] { return m().runningWorkers() == 0; }, 15s));
        EXPECT_FALSE(m().alert()) << "an alert about a transcript the user just deleted";
        EXPECT_FALSE(std::filesystem::exists(h.folder(t.id)));
        EXPECT_FALSE(m().isBusy(t.id));
        EXPECT_TRUE(m().summarizingSet().empty());
        ++n;
    }
}

TEST_F(SavingTest, AnOldJobsLateProgressAndEndLeaveTheNewJobAlone) {
    // The first run reports 0.1 and the second 0.2, so the progress shown tells which of them it
    // came from.
    h.engine->reportBeforeGate = 0.1;
    h.store->failRemove = true;
    m().transcribe(a.id);
    ASSERT_TRUE(h.engine->gate.waitEntered(1));
    m().deleteTranscript(a.id);  // fails: the transcript stays, its job was stopped
    // Clears the failed deletion's own alert, so that one found later can come only from the old
    // run.
    m().setAlert(std::nullopt);
    h.engine->reportBeforeGate = 0.2;
    // The old run ignores its stop and reports late, then fails.
    h.engine->fail = [](const EngineScript::Call&) { throw Error("late failure"); };
    m().transcribe(a.id);
    ASSERT_TRUE(h.engine->gate.waitEntered(2));
    ASSERT_TRUE(waitUntil([&] { return m().job(a.id) && m().job(a.id)->progress == 0.2; }, 15s));
    // Two workers run until the stopped one has ended; one left means its end has come in, and
    // what follows checks that it changed nothing.
    EXPECT_TRUE(waitUntil([&] { return m().runningWorkers() == 1; }, 15s)) << "the old run never ended";
    ASSERT_TRUE(m().job(a.id)) << "the old run's end removed the new job";
    EXPECT_EQ(m().job(a.id)->progress, 0.2);
    EXPECT_TRUE(m().canCancelJob(a.id));
    EXPECT_FALSE(m().alert()) << "the old run's failure was reported";

    // The new run still waits at the gate, so the failure meant for the old one can be taken out
    // before it would throw too.
    h.engine->fail = nullptr;
    h.engine->segments = [](const EngineScript::Call&) { return segmentsOf({"fresh"}); };
    h.engine->gate.open();
    ASSERT_TRUE(waitUntil([&] { return !m().isBusy(a.id); }, 15s));
    EXPECT_EQ(m().transcript(a.id)->segments.front().text, "fresh");
}

TEST_F(SavingTest, AnOldSummarysEndLeavesTheNewSummaryAlone) {
    h.store->failRemove = true;
    m().summarize(a.id);
    ASSERT_TRUE(h.summarizer->gate.waitEntered(1));
    m().deleteTranscript(a.id);  // fails: the transcript stays, its summary was stopped
    m().setAlert(std::nullopt);
    // Asked again before the stopped run has ended: its end comes in while the new one runs.
    m().summarize(a.id);
    ASSERT_TRUE(h.summarizer->gate.waitEntered(2));
    ASSERT_TRUE(waitUntil([&] { return m().runningWorkers() == 1; }, 15s)) << "the old run never ended";
    EXPECT_TRUE(m().isSummarizing(id(a))) << "the old run's end took away the new run's entry";
    EXPECT_TRUE(m().library()->data(m().library()->index(0), LibraryListModel::SummarizingRole).toBool());

    h.summarizer->gate.release(1);
    ASSERT_TRUE(waitUntil([&] { return m().runningWorkers() == 0; }, 15s));
    EXPECT_FALSE(m().isSummarizing(id(a)));
    ASSERT_TRUE(m().transcript(a.id)->summary) << "the new run's summary was dropped";
    EXPECT_EQ(m().transcript(a.id)->summary->overview, "About Alpha");
    // The clock was never advanced, so a finished summary is written without the pause that
    // follows an edit.
    EXPECT_EQ(h.store->lastSaved(a.id)->summary, m().transcript(a.id)->summary);
    EXPECT_FALSE(m().alert());
}

TEST_F(SavingTest, DeletingTheTranscriptInThePlayerUnloadsItOnly) {
    auto audioA = h.folder(a.id) / "audio.m4a";
    m().player()->load(audioA);
    m().deleteTranscript(b.id);
    EXPECT_EQ(m().player()->loadedFile(), audioA) << "deleting another transcript unloaded the player";
    m().deleteTranscript(a.id);
    EXPECT_FALSE(m().player()->loadedFile());
}

TEST_F(SavingTest, InsertKeepsNewestFirstAndTheListModelChangesOneRow) {
    auto* list = m().library();
    ASSERT_EQ(list->rowCount(), 2);
    QSignalSpy inserted(list, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(list, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(list, &QAbstractItemModel::modelReset);
    m().setTitle(id(b), "Beta renamed");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(list->data(list->index(1), LibraryListModel::TitleRole).toString(), "Beta renamed");

    m().importFiles(std::vector<std::filesystem::path>{"/somewhere/Interview.final.m4a"});
    ASSERT_TRUE(waitUntil([&] { return m().transcripts().size() == 3; }, 15s));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.first().at(1).toInt(), 0) << "a new transcript is the newest";
    EXPECT_EQ(reset.count(), 0) << "a change reset the list";
    // The importer's gate is still shut, which keeps the new row in its first state, where it
    // cannot be cancelled.
    EXPECT_EQ(list->data(list->index(0), LibraryListModel::JobStatusRole).toString(), "Reading the audio…");
    EXPECT_FALSE(list->data(list->index(0), LibraryListModel::CanCancelRole).toBool());
    // Lets the waiting import go on, and a transcription that may follow it, before the fixture is
    // torn down.
    h.importer->gate.open();
    h.engine->gate.open();
}

}  // namespace
}  // namespace quillora
