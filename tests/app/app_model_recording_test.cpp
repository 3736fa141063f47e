// Starting, stopping and discarding recordings through the model, and finishing one for a quit.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/support/model_harness.h"
#include "common/fixed_locale.h"

namespace quillora {
namespace {

using namespace test;

// Runs recordings through the model with a fake recorder, whose finishStart, finishStop and
// finishCancel let a test decide when each step ends. A take goes from startRecording through
// finishStart to stopRecording and finishStop, and the result handed over there becomes a
// transcript. Between those calls the tests look at what the model has already done and which
// callbacks are still pending. The locale environment is registered during static initialisation,
// before the tests run, because the expected titles depend on it.
const auto* const kLocale = ::testing::AddGlobalTestEnvironment(new FixedLocale);

// The result of a complete take, which the tests alter one field at a time. A meeting has a mix,
// two tracks, an offset of 0.25 s and segments spoken by me; a plain recording has one file, no
// tracks and no speaker.
RecorderResult take(bool meeting = false) {
    RecorderResult r;
    r.meeting = meeting;
    r.duration = 42;
    r.audioFile = meeting ? "audio.m4a" : "recording.m4a";
    if (meeting) r.trackFiles = {"me.m4a", "others.m4a"};
    r.trackOffset = meeting ? 0.25 : 0;
    r.segments = segmentsOf({"Hello there."}, meeting ? std::optional<Speaker>(Speaker::me) : std::nullopt);
    r.liveRan = true;
    r.liveComplete = true;
    return r;
}

// SetUp makes the model, so each test starts with one and reaches it and its recorder through the
// short accessors.
class RecordingTest : public ::testing::Test {
public:
    Harness h;
    void SetUp() override { h.make(); }
    AppModel& m() { return h.model(); }
    FakeRecorder& rec() { return h.recorder(); }
};

TEST(NewTitleTest, MediumDateAndShortTimeOfTheCurrentLocale) {
    // The expected 3:04 is this time read in UTC, so the titles also depend on the time zone in
    // force.
    const Date d = Date::fromUnix(1767625440);  // 2026-01-05 15:04 UTC
    EXPECT_EQ(AppModel::newTitle(SourceKind::recording, d), "Recording Jan 5, 2026, 3:04\u202FPM");
    EXPECT_EQ(AppModel::newTitle(SourceKind::meeting, d), "Meeting Jan 5, 2026, 3:04\u202FPM");
    EXPECT_EQ(AppModel::newTitle(SourceKind::imported, d), "Recording Jan 5, 2026, 3:04\u202FPM");
}

TEST_F(RecordingTest, StartTwiceStartsOnceAndAFailedStartCanBeRetried) {
    m().player()->load(std::filesystem::path("/x.m4a"));
    m().player()->play();
    m().setLanguageID("de-DE");
    std::vector<bool> outcomes;
    // This callback stays pending until finishStart, while the second start is refused at once;
    // that is why outcomes holds a single false before the recorder has answered.
    m().startRecording(true, [&](bool ok) { outcomes.push_back(ok); });
    m().startRecording(true, [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(rec().starts, 1);
    EXPECT_EQ(outcomes, std::vector<bool>{false}) << "the second start must end at once";
    EXPECT_FALSE(m().player()->isPlaying()) << "starting did not pause playback";
    EXPECT_EQ(rec().folder.parent_path(), h.root());
    // The folder's name must parse as a UUID because it later serves as the transcript's id.
    EXPECT_TRUE(Uuid::parse(rec().folder.filename().string()));
    EXPECT_FALSE(std::filesystem::exists(rec().folder)) << "the recorder makes the folder, not the model";
    EXPECT_EQ(rec().localeID, "de-DE");
    EXPECT_TRUE(rec().meeting);

    rec().finishStart(false);
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_FALSE(m().alert()) << "the recorder shows why it did not start";
    m().startRecording(false, [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(rec().starts, 2) << "a failed start blocked the next";
    rec().finishStart(true);
    EXPECT_EQ(outcomes.back(), true);
}

TEST_F(RecordingTest, TheResultBecomesASelectedSavedTranscript) {
    struct Case {
        const char* fault;
        RecorderResult result;
        bool needsTranscription;
    };
    // Each copy changes one field of a complete take. Either live flag being false asks for
    // transcription; empty segments with both flags true do not, since silence is a valid result.
    RecorderResult noLive = take(), cutShort = take(), silent = take();
    noLive.liveRan = false;
    cutShort.liveComplete = false;
    silent.segments.clear();
    const Case cases[] = {
        {"a live transcript marked as done", take(), false},
        {"no live transcriber ran, yet the transcript counts as transcribed", noLive, true},
        {"an incomplete live transcript counts as transcribed", cutShort, true},
        {"a live transcriber that heard nothing asks for transcription", silent, false},
        {"a meeting loses its tracks or offset", take(true), false},
    };
    // The rows share one model, so the transcripts add up and each new one has to appear at the
    // front of those before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        m().startRecording(c.result.meeting);
        rec().finishStart(true);
        m().setLanguageID("en-GB");  // changed during the take: the value at the stop counts
        std::optional<Uuid> made;
        m().stopRecording([&](std::optional<Uuid> id) { made = id; });
        rec().finishStop(c.result);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->text(), rec().folder.filename().string()) << "the transcript must live in the recorded folder";
        const Transcript* t = m().transcript(*made);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(m().selection(), *made);
        EXPECT_EQ(m().transcripts().front().id, *made);
        EXPECT_EQ(t->needsTranscription, c.needsTranscription);
        EXPECT_EQ(t->localeID, "en-GB");
        EXPECT_EQ(t->duration, 42);
        EXPECT_EQ(t->segments, c.result.segments);
        EXPECT_EQ(t->trackFiles, c.result.trackFiles);
        EXPECT_EQ(t->trackOffset, c.result.trackOffset);
        EXPECT_EQ(t->source, c.result.meeting ? SourceKind::meeting : SourceKind::recording);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves out the date, which varies.
        EXPECT_EQ(t->title.rfind(c.result.meeting ? "Meeting " : "Recording ", 0), 0u) << t->title;
        EXPECT_EQ(h.store->savesOf(*made), 1);
        EXPECT_FALSE(m().alert());
    }
}

TEST_F(RecordingTest, NothingRecordedAndStopWithoutARecording) {
    // Starts with a value, so that finding it empty proves the callback ran; an empty start would
    // pass even if it were never called.
    std::optional<Uuid> made = Uuid::generate();
    m().stopRecording([&](std::optional<Uuid> id) { made = id; });
    EXPECT_FALSE(made);
    EXPECT_EQ(rec().stops, 0);
    EXPECT_FALSE(m().alert()) << "a stop without a recording said something";

    m().startRecording(false);
    rec().finishStart(true);
    m().stopRecording();
    rec().finishStop(std::nullopt);
    EXPECT_EQ(m().alert(), "Nothing was recorded.");
    EXPECT_TRUE(m().transcripts().empty());
}

TEST_F(RecordingTest, QuitAndStopTogetherMakeOneTranscript) {
    m().startRecording(false);
    rec().finishStart(true);
    int stopped = 0, quitDone = 0;
    // Gets an id only if the later stop is answered with the first one's result.
    std::optional<Uuid> second;
    m().stopRecording([&](std::optional<Uuid>) { ++stopped; });
    m().finishRecording([&] { ++quitDone; });
    m().stopRecording([&](std::optional<Uuid> id) { second = id; });
    // Three requests share one stop of the recorder, and all of them are answered by the single
    // finishStop below.
    EXPECT_EQ(rec().stops, 1);
    EXPECT_EQ(quitDone, 0) << "the quit went ahead before the recording was stored";
    rec().finishStop(take());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(quitDone, 1);
    EXPECT_TRUE(second) << "the second stop did not wait for the first";
    EXPECT_EQ(m().transcripts().size(), 1u);
    EXPECT_FALSE(m().alert()) << "the second stop said nothing was recorded";
}

TEST_F(RecordingTest, AStopOrQuitWhilePreparingWaitsForTheStart) {
    struct Case {
        const char* fault;
        bool quit;
        bool started;
        std::size_t transcripts;
    };
    const Case cases[] = {
        {"a stop while preparing lost the recording", false, true, 1},
        {"a quit while preparing lost the recording", true, true, 1},
        {"a stop after a failed start reported nothing recorded", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The rows share a model and a recorder, so transcripts and stops are counted from these
        // values.
        const std::size_t before = m().transcripts().size();
        const int stopsBefore = rec().stops;
        m().setAlert(std::nullopt);
        m().startRecording(false);
        bool finished = false;
        if (c.quit)
            m().finishRecording([&] { finished = true; });
        else
            m().stopRecording([&](std::optional<Uuid>) { finished = true; });
        EXPECT_EQ(rec().stops, stopsBefore) << "stopped a recorder that was still preparing";
        // The postponed stop must follow from within this call, as the next checks do not wait.
        // After a failed start there is nothing to stop, and the waiting callback must have run
        // already.
        rec().finishStart(c.started);
        if (c.started) {
            EXPECT_EQ(rec().stops, stopsBefore + 1);
            EXPECT_FALSE(finished);
            rec().finishStop(take());
        }
        EXPECT_TRUE(finished);
        EXPECT_EQ(m().transcripts().size() - before, c.transcripts);
        EXPECT_FALSE(m().alert());
    }
    // The flag is read right after the call, so the callback has to run before finishRecording
    // returns.
    bool idle = false;
    m().finishRecording([&] { idle = true; });
    EXPECT_TRUE(idle) << "quitting with nothing recorded must go ahead at once";
}

TEST_F(RecordingTest, DiscardMakesNothingAndSignalsTheViews) {
    // The spies are attached before the start, since they record only signals sent after their
    // construction.
    QSignalSpy started(&m(), &AppModel::recordingStarted);
    QSignalSpy cancelled(&m(), &AppModel::recordingCancelled);
    QSignalSpy stopped(&m(), &AppModel::recordingStopped);
    m().startRecording(false);
    rec().finishStart(true);
    ASSERT_EQ(started.count(), 1);
    EXPECT_TRUE(started.first().at(0).toBool());
    m().cancelRecording();
    EXPECT_EQ(rec().cancels, 1);
    // The views hear of the discard only when the recorder has finished cancelling, not when it is
    // requested.
    EXPECT_EQ(cancelled.count(), 0);
    rec().finishCancel();
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_TRUE(m().transcripts().empty());
    m().stopRecording();
    EXPECT_EQ(rec().stops, 0) << "a discarded take was stopped";
    // The stop does not reach the recorder, yet the views still get the signal, with an empty id
    // for no transcript.
    ASSERT_EQ(stopped.count(), 1);
    EXPECT_TRUE(stopped.first().at(0).toString().isEmpty());
    m().startRecording(false);
    EXPECT_EQ(rec().starts, 2) << "after a discard a new recording could not start";
}

}  // namespace
}  // namespace quillora
