// Transcription jobs, summaries, export data and copying.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>

#include "app/support/model_harness.h"
#include "common/fixed_locale.h"
#include "core/export_error.h"
#include "core/exporter.h"
#include "engine/engine_error.h"

namespace quillora {
namespace {

using namespace test;

// Runs transcriptions, summaries and exports on a model whose engine and summarizer are scripted
// and wait at gates. The fixture stores a plain recording, a meeting with two tracks and a
// transcript without audio, then makes the model over them. A test starts a job, changes or checks
// the model while the job is held, opens the gate and waits until the job and its worker have
// ended. What comes out is checked in the model, in the saved transcript and in the calls the
// engine received.
const auto* const kLocale = ::testing::AddGlobalTestEnvironment(new FixedLocale);

// One byte is enough: the track files only have to exist, since the scripted engine supplies the
// segments.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

class JobsTest : public ::testing::Test {
public:
    Harness h;
    Transcript plain, meeting, silent;
    // The order matters: the meeting's tracks and offset are written to disk through a store of
    // its own before the model is made, which would otherwise load the transcript without them.
    // The times 300, 200 and 100 put the plain one in row 0.
    void SetUp() override {
        plain = h.addStored("Plain", 300, 1);
        meeting = h.addStored("Meeting", 200, 1);
        meeting.source = SourceKind::meeting;
        meeting.trackFiles = {"me.m4a", "others.m4a"};
        meeting.trackOffset = 2.5;
        touch(h.folder(meeting.id) / "me.m4a");
        touch(h.folder(meeting.id) / "others.m4a");
        LibraryStore(h.root()).save(meeting);
        silent = h.addStored("No audio", 100, 0, false);
        h.make();
        h.engine->segments = [](const EngineScript::Call& c) {
            return segmentsOf({c.speaker == Speaker::others ? "they said" : "I said", "then"}, c.speaker);
        };
    }
    AppModel& m() { return h.model(); }
    // Waits for both, as the job leaving the model does not by itself say that its worker has
    // ended.
    bool idle(const Uuid& id) { return waitUntil([&] { return !m().isBusy(id) && m().runningWorkers() == 0; }, 15s); }
};

TEST_F(JobsTest, OneTrackRunsUnmappedAndSavesTheNewSegments) {
    bool ended = false;
    m().transcribe(plain.id, [&] { ended = true; });
    ASSERT_TRUE(m().job(plain.id));
    EXPECT_EQ(m().job(plain.id)->status, "Starting…");
    EXPECT_TRUE(m().canCancelJob(plain.id));
    // The job is looked up again each time, and tested first, because it is gone once the run
    // ends. A lone track's progress is passed on as reported: 0.5 stays 0.5.
    ASSERT_TRUE(waitUntil([&] { return m().job(plain.id) && m().job(plain.id)->progress == 0.5; }, 15s));
    EXPECT_EQ(m().job(plain.id)->status, "Transcribing…");
    bool again = false;
    m().transcribe(plain.id, [&] { again = true; });
    EXPECT_TRUE(again) << "a second transcribe waited for the running job";

    // Edited while the engine is held, so the result has to be put into the current transcript and
    // not into the one the job started with.
    m().setTitle(QString::fromStdString(plain.id.text()), "Renamed meanwhile");
    h.engine->gate.open();
    ASSERT_TRUE(idle(plain.id));
    EXPECT_TRUE(ended);
    EXPECT_EQ(h.engine->callsCopy().size(), 1u);
    // Without separate tracks there is no speaker to hand to the engine.
    EXPECT_FALSE(h.engine->callsCopy()[0].speaker);
    const auto saved = h.store->lastSaved(plain.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->title, "Renamed meanwhile") << "the job's result overwrote an edit made during the job";
    ASSERT_EQ(saved->segments.size(), 2u);
    EXPECT_EQ(saved->segments[0].text, "I said");
    EXPECT_FALSE(saved->needsTranscription);
    EXPECT_FALSE(m().alert());
}

TEST_F(JobsTest, AMeetingRunsPerTrackWithTheProgressSplitAndMergesShiftedOthers) {
    // Each track reports 0.5 and then waits. With two tracks the first one fills 0 to 0.5 and the
    // second 0.5 to 1, so the job shows 0.5 / 2 = 0.25 and then 0.5 + 0.5 / 2 = 0.75.
    h.engine->reportBeforeGate = 0.5;
    m().transcribe(meeting.id);
    ASSERT_TRUE(waitUntil([&] { return m().job(meeting.id) && m().job(meeting.id)->progress == 0.25; }, 15s))
        << "the first track's progress is not mapped to its half";
    // The language is taken when the job starts, not when the second track does.
    m().setTranscriptLanguage(QString::fromStdString(meeting.id.text()), "de-DE");
    // Only one run is let through, so the second track stops at the gate after its own report.
    h.engine->gate.release(1);
    ASSERT_TRUE(waitUntil([&] { return m().job(meeting.id) && m().job(meeting.id)->progress == 0.75; }, 15s))
        << "the second track's progress is not mapped to the second half";
    h.engine->gate.release(1);
    ASSERT_TRUE(idle(meeting.id));
    auto calls = h.engine->callsCopy();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].file.filename(), "me.m4a");
    EXPECT_EQ(calls[0].speaker, Speaker::me);
    EXPECT_EQ(calls[1].file.filename(), "others.m4a");
    EXPECT_EQ(calls[1].speaker, Speaker::others);
    EXPECT_EQ(calls[1].localeID, "en-US");
    const auto& segs = m().transcript(meeting.id)->segments;
    // Me at 0 and 5, Others at 0 and 5 moved by 2.5: merged by start.
    std::vector<std::pair<double, std::string>> got;
    for (const auto& s : segs) got.emplace_back(s.start, s.text);
    const std::vector<std::pair<double, std::string>> expected{
        {0, "I said"}, {2.5, "they said"}, {5, "then"}, {7.5, "then"}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(segs[1].speaker, Speaker::others);
}

TEST_F(JobsTest, EqualStartsGoToMeAndAMissingTrackUsesTheMixAsOneTrack) {
    auto t = *m().transcript(meeting.id);
    // Without an offset both tracks have segments at 0 and 5, so each start is a tie.
    t.trackOffset = 0;
    m().update(t, true);
    h.engine->gate.open();
    m().transcribe(meeting.id);
    ASSERT_TRUE(idle(meeting.id));
    const auto& segs = m().transcript(meeting.id)->segments;
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_EQ(segs[0].speaker, Speaker::me) << "a tie did not go to Me";
    EXPECT_EQ(segs[1].speaker, Speaker::others);

    // The transcript still names this track; only the file is gone. Both tracks are needed for a
    // run per track, so the job falls back to the mixed audio without a speaker.
    std::filesystem::remove(h.folder(meeting.id) / "others.m4a");
    m().transcribe(meeting.id);
    ASSERT_TRUE(idle(meeting.id));
    auto calls = h.engine->callsCopy();
    // Two calls from the first job and one from the second.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].file.filename(), "audio.m4a");
    EXPECT_FALSE(calls[2].speaker);
}

TEST_F(JobsTest, FailuresCancellationAndMissingAudio) {
    struct Case {
        const char* fault;
        std::function<void(JobsTest&)> fail;  // what happens while the job waits
        std::optional<std::string> alert;
    };
    // Built by the same function the engine throws with, so the check is that the sentence reaches
    // the alert unchanged, whatever its wording.
    const std::string notOnDevice = EngineError::notOnDevice("German (Germany)").what();
    const Case cases[] = {
        {"the engine's sentence was changed or lost",
         [&](JobsTest& s) {
             s.h.engine->fail = [&](const EngineScript::Call&) { throw EngineError::notOnDevice("German (Germany)"); };
             s.h.engine->gate.release(1);
         },
         notOnDevice},
        {"a cancelled job spoke up", [](JobsTest& s) { s.m().cancelJob(s.plain.id); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Cleared first, or the alert of the case before would still stand when a cancelled job is
        // expected to leave none.
        m().setAlert(std::nullopt);
        // A copy, to show that a failed or cancelled job leaves the old segments as they were.
        const auto before = m().transcript(plain.id)->segments;
        m().transcribe(plain.id);
        ASSERT_TRUE(h.engine->gate.waitEntered(static_cast<int>(h.engine->callsCopy().size())));
        c.fail(*this);
        ASSERT_TRUE(idle(plain.id));
        EXPECT_EQ(m().alert(), c.alert);
        EXPECT_FALSE(m().job(plain.id)) << "a job stayed behind";
        EXPECT_EQ(m().transcript(plain.id)->segments, before);
        // The next case has to run without this failure.
        h.engine->fail = nullptr;
    }
    // With no audio the request ends before any job is made, so the alert can be read at once,
    // without waiting.
    m().transcribe(silent.id);
    EXPECT_EQ(m().alert(), "The audio of \u201CNo audio\u201D is missing, so it cannot be transcribed.");
    EXPECT_FALSE(m().isBusy(silent.id));
    m().cancelJob(silent.id);  // no task: nothing happens
}

TEST_F(JobsTest, AtMostTwoEngineRunsAtOnceTheOthersShowTheirFirstStatus) {
    // Stored while a model is already running, which reads the library only when it is made; hence
    // it is torn down and made again.
    auto third = h.addStored("Third", 50, 1);
    h.destroy();
    h.make();
    for (const auto& t : {plain, meeting, third}) m().transcribe(t.id);
    ASSERT_TRUE(h.engine->gate.waitEntered(2));
    waitUntil([] { return false; }, 150ms);  // lets a third run start if it could, and the reports land
    EXPECT_EQ(h.engine->gate.entered(), 2) << "a third engine run started";
    // Three jobs and two places in the engine leave one still at its first status.
    int waiting = 0;
    for (const auto& t : {plain, meeting, third})
        waiting += m().job(t.id) && m().job(t.id)->status == "Starting…";
    EXPECT_EQ(waiting, 1);
    h.engine->gate.open();
    for (const auto& t : {plain, meeting, third}) ASSERT_TRUE(idle(t.id));
    EXPECT_LE(h.engine->mostRunning.load(), 2);
    // One call each for the two single recordings and two for the meeting's tracks: 1 + 2 + 1.
    EXPECT_EQ(h.engine->callsCopy().size(), 4u);
}

TEST_F(JobsTest, SummariesKeepEditsIgnoreASecondRequestAndReportFailures) {
    const QString id = QString::fromStdString(plain.id.text());
    QSignalSpy finished(&m(), &AppModel::summaryFinished);
    m().summarize(id);
    EXPECT_TRUE(m().isSummarizing(id));
    // Row 0 is the plain transcript, the newest of the three.
    EXPECT_TRUE(m().library()->data(m().library()->index(0), LibraryListModel::SummarizingRole).toBool());
    // Ignored because the first is still running, yet it signals its end, so whoever waits for
    // that signal is not left hanging. That makes the count 1 before the summarizer has given
    // anything.
    m().summarize(id);
    ASSERT_TRUE(h.summarizer->gate.waitEntered(1));
    EXPECT_EQ(finished.count(), 1) << "the second request must end at once";
    m().setTitle(id, "Edited during the summary");
    h.summarizer->gate.release(1);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, 15s));
    const Transcript* t = m().transcript(plain.id);
    ASSERT_TRUE(t->summary);
    // The title was changed while the summarizer was held, but it had been given the transcript as
    // it was on request, so the summary still speaks of "Plain".
    EXPECT_EQ(t->summary->overview, "About Plain") << "the summary is of the text when it was asked for";
    EXPECT_EQ(t->title, "Edited during the summary");
    EXPECT_EQ(h.store->lastSaved(plain.id)->summary, t->summary) << "the summary was not saved at once";
    EXPECT_FALSE(m().isSummarizing(id));
    EXPECT_EQ(h.summarizer->gate.entered(), 1);

    // The return type is spelled out because a body that only throws would be deduced to return
    // nothing.
    h.summarizer->result = [](const Transcript&) -> Summary { throw EngineError::failed("the model is busy"); };
    h.summarizer->gate.open();
    m().summarize(id);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 3; }, 15s));
    EXPECT_EQ(m().alert(), "Transcription failed: the model is busy");
    EXPECT_FALSE(m().isSummarizing(id));
}

TEST_F(JobsTest, ExportDataCopyAllAndAFailingPdf) {
    const QString id = QString::fromStdString(plain.id.text());
    const Transcript t = *m().transcript(plain.id);
    EXPECT_EQ(m().exportData(plain.id, ExportFormat::md), Exporter::data(t, ExportFormat::md));
    // An id the library does not hold gives no data.
    EXPECT_FALSE(m().exportData(Uuid::generate(), ExportFormat::txt));
    m().copyAll(id);
    EXPECT_EQ(h.clipboard->toStdString(), Exporter::plainText(t, true));

    const auto target = h.root() / "out.srt";
    EXPECT_TRUE(m().exportTo(id, "srt", QString::fromStdString(target.string())));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Exporter::srt(t.segments));
    // The parent folder does not exist, so the write fails; only the start of the alert is
    // checked, as the rest gives the reason.
    EXPECT_FALSE(m().exportTo(id, "srt", QString::fromStdString((h.root() / "missing" / "x.srt").string())));
    ASSERT_TRUE(m().alert());
    EXPECT_EQ(m().alert()->rfind("The file could not be saved: ", 0), 0u) << *m().alert();

    // The export function is part of the services a model is made with, so replacing it takes a
    // new model over the same library.
    h.destroy();
    AppServices s = h.services();
    // Only PDF fails; the other formats still go through the real exporter.
    s.exportData = [](const Transcript& tr, ExportFormat f) -> std::string {
        if (f == ExportFormat::pdf) throw ExportError("The PDF could not be made: out of memory.");
        return Exporter::data(tr, f);
    };
    h.make(std::move(s));
    EXPECT_FALSE(m().exportData(plain.id, ExportFormat::pdf));
    EXPECT_EQ(m().alert(), "The file could not be saved: The PDF could not be made: out of memory.");
    // The form that takes text for the id and format reports the same failure as empty data.
    EXPECT_TRUE(m().exportData(id, "pdf").isEmpty());
}

}  // namespace
}  // namespace quillora
