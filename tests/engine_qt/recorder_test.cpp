// The recorder against doubles of the microphone, the system sound and the live transcribers:
// phases, published state, thresholds, offsets, stop and cancel, failures and stale callbacks.
// The track files, their mixing and compression are the real ones.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/file_size_limit.h"
#include "engine/audio_tools.h"
#include "engine/qt/recorder.h"
#include "engine_qt/support/qt_app.h"
#include "engine_qt/support/recorder_doubles.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = RecorderControl::Phase;
using test::FakeLiveFactory;

// With the speaker left out the segment belongs to nobody, which is how the lines of a plain
// recording look; meeting tests name the side.
Segment seg(double start, double end, std::string text, std::optional<Speaker> speaker = std::nullopt) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.speaker = speaker;
    return s;
}

// Holds the doubles and one recorder at a time. A test scripts the transcribers, starts a take,
// pushes sound into mic or sys and then waits on the recorder's public state, because that state
// moves on as the Qt event loop runs.
class RecorderTest : public ::testing::Test {
public:
    void SetUp() override {
        test::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        // Only a path so far. Nothing here creates the folder, so its existence tells a test
        // whether the recorder made it, kept it or removed it.
        folder = fs::path(dir.path().toStdString()) / "TAKE";
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so statuses would go before the recorder whose
        // slot writes to it. Ending the recorder here, while every member still lives, avoids
        // that.
        recorder.reset();
        // The factory is static and outlives the fixture. Left set, it would give the next test a
        // system source, and a test that expects meetings to be impossible would fail.
        Recorder::systemAudioFactory = nullptr;
    }

    // Fills in just the microphone and the transcribers. What is left alone keeps its default,
    // which is why mixing is real unless a test replaces mix in the returned copy before handing
    // it to make().
    Recorder::Services services() {
        Recorder::Services s;
        s.microphone = mic.factory();
        s.live = lives.factory();
        return s;
    }
    // The new recorder is built before the assignment destroys the one it replaces. Tests that
    // loop over cases often reset the old one first or let its take end.
    Recorder& make(Recorder::Services s) {
        recorder = std::make_unique<Recorder>(std::move(s));
        // Just statusChanged is connected. A connection to the elapsed, level or error signal
        // would count as a watcher and start the ticks that other tests expect to be absent.
        QObject::connect(recorder.get(), &RecorderControl::statusChanged,
                         [this] { statuses.push_back(recorder->status().toStdString()); });
        return *recorder;
    }
    Recorder& make() { return make(services()); }
    // Sets the static factory, so a recorder that already exists can record meetings from then on
    // as well.
    void allowMeetings() { Recorder::systemAudioFactory = sys.factory(); }

    // Starts and waits for the outcome.
    std::optional<bool> start(bool meeting = false, std::chrono::milliseconds limit = 5s) {
        // Stays empty if no answer comes within the limit, so a test that asks for true fails on a
        // refusal and on a timeout alike.
        std::optional<bool> outcome;
        recorder->start(folder, "en-US", meeting, [&](bool ok) { outcome = ok; });
        test::waitUntil([&] { return outcome.has_value(); }, limit);
        return outcome;
    }
    // Stops and waits; `finished` tells whether done was called at all.
    std::optional<RecorderResult> stop(bool* finished = nullptr) {
        // Kept apart from the result, because an empty result is a proper answer: a take too short
        // to keep gives one.
        bool called = false;
        std::optional<RecorderResult> result;
        recorder->stop([&](std::optional<RecorderResult> r) {
            called = true;
            result = std::move(r);
        });
        // The limit is wide because the real mixing and compression run before done is called.
        test::waitUntil([&] { return called; }, 15s);
        if (finished) *finished = called;
        EXPECT_TRUE(called) << "stop never finished";
        return result;
    }
    // For values the recorder publishes from its timer. Three seconds cover more than two ticks,
    // so one late tick on a busy machine does not fail a test.
    bool tickedTo(const std::function<bool()>& done) { return test::waitUntil(done, 3s); }

    QTemporaryDir dir;
    fs::path folder;
    test::FakeMicrophone mic;
    test::FakeSystemAudio sys;
    FakeLiveFactory lives;
    std::unique_ptr<Recorder> recorder;
    // Collects each status in order, across recorders too. A test clears it right before the step
    // whose lines it wants to compare.
    std::vector<std::string> statuses;
};

TEST_F(RecorderTest, APlainTakeRecordsPublishesAndSavesItsTrack) {
    make();
    // Connected before the start, so the change from idle to preparing is counted as well: five
    // phases in a row are four changes.
    QSignalSpy phases(recorder.get(), &RecorderControl::phaseChanged);
    // Shown, as the recording window shows it: fresh with every tick.
    QSignalSpy levels(recorder.get(), &RecorderControl::levelChanged);
    ASSERT_EQ(start(), true);
    EXPECT_EQ(recorder->phase(), Phase::Recording);
    EXPECT_FALSE(recorder->meeting());
    EXPECT_TRUE(fs::exists(folder / "recording.caf"));
    ASSERT_EQ(lives.made().size(), 1u);
    EXPECT_EQ(lives.made()[0]->speaker, std::nullopt) << "a plain recording has no speakers";
    EXPECT_EQ(lives.made()[0]->localeID, "en-US");

    mic.push(48000, 0.1f);  // 1 s at a constant 0.1: level 0.4
    // An exact comparison works here, since 48000 frames at 48 kHz divide to exactly 1.0.
    EXPECT_TRUE(tickedTo([&] { return recorder->elapsed() == 1.0; })) << recorder->elapsed();
    EXPECT_NEAR(recorder->level(), 0.4, 1e-4);
    EXPECT_EQ(lives.made()[0]->appended, 48000) << "the sink feeds its transcriber";
    // A source that delivers nothing more no longer shows a level.
    EXPECT_TRUE(tickedTo([&] { return recorder->level() == 0; }));

    // Drops whatever was shown during preparation, so the list below holds the lines of the stop
    // alone. Its last entry is the empty text that clears the status.
    statuses.clear();
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Finishing the transcript…", "Saving the recording…", ""}));
    EXPECT_EQ(recorder->phase(), Phase::Idle);
    EXPECT_EQ(result->audioFile, "recording.m4a");
    // Separate tracks are named only for a meeting; a plain take has its single file in audioFile.
    EXPECT_TRUE(result->trackFiles.empty());
    EXPECT_DOUBLE_EQ(result->duration, 1.0);
    EXPECT_EQ(result->trackOffset, 0);
    EXPECT_TRUE(result->liveRan);
    EXPECT_TRUE(result->liveComplete);
    EXPECT_FALSE(result->meeting);
    EXPECT_TRUE(fs::exists(folder / "recording.m4a"));
    // The .caf file is the working track while recording. Once the compressed file is there it
    // must be gone, or each take would keep its sound twice.
    EXPECT_FALSE(fs::exists(folder / "recording.caf"));
    EXPECT_NEAR(AudioTools::duration(folder / "recording.m4a"), 1.0, 0.05);
    // Idle, preparing, recording, saving, idle.
    EXPECT_EQ(phases.count(), 4);
    // The timer is gone: the final value stays.
    std::this_thread::sleep_for(500ms);
    // Sleeping runs no event loop. A timer that was still alive would show itself only here, when
    // its waiting event is delivered.
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 1.0);
    EXPECT_EQ(recorder->level(), 0);
}

// The taps may take their sound in long fragments as long as nothing wants it sooner: a shown
// level or live text wants it as often as the level is shown; a take nobody watches, about once
// a second. A take of one track also lets the microphone's sound gather a fragment long.
TEST_F(RecorderTest, TheTapsHandSoundOverAsOftenAsSomethingWantsIt) {
    using ms = std::chrono::milliseconds;
    const ms often(Recorder::levelTickMilliseconds);
    const ms seldom(Recorder::quietFragmentMilliseconds);
    // If the two were equal, the cases below could not tell a watched take from an unwatched one.
    ASSERT_GT(seldom, often);
    // The first three flags describe who wants the sound, the last two fields what the taps must
    // then be told. In both meeting cases delivery is zero: with two tracks the microphone's sound
    // is not gathered.
    struct Case {
        const char* name;
        bool meeting;
        bool live;
        bool shown;  // a level watcher from the start
        ms fragment;
        ms delivery;  // the microphone's
    };
    for (const Case& c : {Case{"plain, nothing watching", false, false, false, seldom, seldom},
                          Case{"plain, level shown", false, false, true, often, often},
                          Case{"plain, live text", false, true, false, often, often},
                          Case{"meeting, nothing watching", true, false, false, seldom, 0ms},
                          Case{"meeting, live text and level", true, true, true, often, 0ms}}) {
        SCOPED_TRACE(c.name);
        mic = test::FakeMicrophone();
        sys = test::FakeSystemAudio();
        allowMeetings();
        Recorder::Services s = services();
        // A factory that returns null leaves the take without a transcriber, so live text no
        // longer asks for the sound early.
        if (!c.live) s.live = [](const std::string&, std::optional<Speaker>, LiveTranscriber::UpdateFn) { return nullptr; };
        make(std::move(s));
        // Keeps the connection itself, so the same watcher can be taken away again in the middle
        // of the take.
        std::optional<QMetaObject::Connection> watcher;
        if (c.shown) watcher = QObject::connect(recorder.get(), &RecorderControl::levelChanged, [] {});
        ASSERT_EQ(start(c.meeting), true);
        // Polls until the taps have been told the expected lengths instead of checking once. It
        // serves both the values at the start and the change when a watcher comes or goes.
        const auto told = [&](ms fragment, ms delivery) {
            return test::waitUntil(
                [&] {
                    // Read before the lock on the system sound's state is taken, so the locks of
                    // the two doubles are not held together.
                    const bool micTold =
                        mic.with([&](auto& m) { return m.fragment == fragment && m.delivery == delivery; });
                    std::lock_guard guard(sys.state().mutex);
                    // A plain take uses no system tap, so that side is compared only in a meeting.
                    return micTold && (!c.meeting || sys.state().fragment == fragment);
                },
                5s);
        };
        EXPECT_TRUE(told(c.fragment, c.delivery));
        // Live text keeps the pace short whether or not a level is shown, so a watcher can make a
        // difference only in a take without it.
        if (!c.live && !c.meeting) {
            // A watcher that comes or goes mid-take changes it.
            if (watcher) {
                QObject::disconnect(*watcher);
                EXPECT_TRUE(told(seldom, seldom)) << "the watcher went";
            } else {
                watcher = QObject::connect(recorder.get(), &RecorderControl::levelChanged, [] {});
                EXPECT_TRUE(told(often, often)) << "a watcher came";
            }
        }
        // No sound was pushed, so the take is too short to keep and its folder goes with it. The
        // next case can use the same path.
        stop();
        recorder.reset();
    }
}

// Nobody told of the elapsed time, the level or an error, and no live text: no tick wakes the main
// thread, and what a tick would publish is read afresh from the take, through a pause and up to
// the stop. Something that comes to be told of any of them gets ticks from then on.
TEST_F(RecorderTest, ATakeNobodyWatchesDoesNotTickYetReadsAfresh) {
    // Timer events of the recorder's own timers.
    struct Ticks : QObject {
        const QObject* owner = nullptr;
        int count = 0;
        bool eventFilter(QObject* watched, QEvent* event) override {
            // The application's filter sees the events of many objects. Comparing the parent with
            // the recorder leaves only timers it owns, not those of the waiting helper or of Qt.
            if (event->type() == QEvent::Timer && watched->parent() == owner) ++count;
            // False lets the event go on to its receiver; true would swallow the tick and stop the
            // very thing being counted.
            return false;
        }
    };
    using Signal = void (RecorderControl::*)();
    struct Case {
        const char* name;
        Signal watched;  // null: nothing
    };
    for (const Case& c : {Case{"nothing", nullptr}, Case{"elapsed", &RecorderControl::elapsedChanged},
                          Case{"level", &RecorderControl::levelChanged}, Case{"error", &RecorderControl::errorChanged}}) {
        SCOPED_TRACE(c.name);
        mic = test::FakeMicrophone();
        Recorder::Services s = services();
        s.live = [](const std::string&, std::optional<Speaker>, LiveTranscriber::UpdateFn) { return nullptr; };
        make(std::move(s));
        Ticks ticks;
        ticks.owner = recorder.get();
        // A filter on the application also sees timers created later, so it can be installed
        // before the take starts its own.
        QCoreApplication::instance()->installEventFilter(&ticks);
        int told = 0;
        std::optional<QMetaObject::Connection> watcher;
        if (c.watched) watcher = QObject::connect(recorder.get(), c.watched, [&] { ++told; });
        ASSERT_EQ(start(), true);

        mic.push(48000, 0.1f);
        EXPECT_TRUE(tickedTo([&] { return recorder->elapsed() == 1.0; })) << recorder->elapsed();
        if (!c.watched) {
            // Read at once, not at a tick.
            EXPECT_NEAR(recorder->level(), 0.4, 1e-4);
            mic.setTrouble("The microphone could not be used (the sound server is not answering).");
            EXPECT_EQ(recorder->error(), "The microphone could not be used (the sound server is not answering).");
            mic.setTrouble({});
            EXPECT_EQ(recorder->error(), "");
            // The condition cannot become true, so this runs the event loop for the full time. A
            // plain sleep would hold back timer events and make the count zero for the wrong
            // reason.
            test::waitUntil([] { return false; }, 2500ms);  // two ticks' time and more
            EXPECT_EQ(ticks.count, 0) << "the main thread woke for nobody";
            EXPECT_EQ(recorder->level(), 0) << "a source that delivers nothing more shows no level";
            // Pause and resume keep the track's time.
            recorder->pause();
            mic.push(48000);  // dropped while paused
            EXPECT_DOUBLE_EQ(recorder->elapsed(), 1.0);
            recorder->resume();
            ASSERT_TRUE(test::waitUntil([&] { return recorder->phase() == Phase::Recording; }, 2s));
            mic.push(24000);
            // One second before the pause and 24000 / 48000 = 0.5 s after it give 1.5; the 48000
            // frames pushed in between would have made it 2.5.
            EXPECT_TRUE(tickedTo([&] { return recorder->elapsed() == 1.5; })) << recorder->elapsed();
            // Someone comes to be told: the ticks begin.
            watcher = QObject::connect(recorder.get(), &RecorderControl::elapsedChanged, [&] { ++told; });
        }
        // An error is told only when there is one.
        const bool errorsOnly = c.watched == &RecorderControl::errorChanged;
        // Two different things are asked for: told shows that the signal reached its watcher, the
        // tick count that the recorder's timer ran. Two of each show that it repeats and did not
        // fire just once.
        EXPECT_TRUE(test::waitUntil([&] { return (errorsOnly || told >= 2) && ticks.count >= 2; }, 15s))
            << told << " told, " << ticks.count << " ticks";
        const double shown = recorder->elapsed();
        const auto result = stop();
        ASSERT_TRUE(result);
        // The take may still grow between the reading above and its end, so the result is bounded
        // from below only.
        EXPECT_GE(result->duration, shown);
        EXPECT_DOUBLE_EQ(recorder->elapsed(), result->duration) << "the final value is published and stays";
        // The filter compares against this case's recorder, so it is taken off before that
        // recorder is destroyed.
        QCoreApplication::instance()->removeEventFilter(&ticks);
        recorder.reset();
    }
}

TEST_F(RecorderTest, OnlyMoreThanThreeTenthsOfASecondIsKept) {
    struct Case {
        std::int64_t frames;
        bool kept;
    };
    // At 48 kHz, 0.3 s is 14400 frames. Exactly that many are dropped, and a single frame more is
    // kept, so the comparison is strictly greater.
    for (const Case c : {Case{0, false}, Case{14400, false}, Case{14401, true}}) {
        SCOPED_TRACE(c.frames);
        make();
        ASSERT_EQ(start(), true);
        mic.push(c.frames);
        const auto result = stop();
        EXPECT_EQ(result.has_value(), c.kept);
        // A take that is not kept takes its folder along, so no empty or near-empty recording is
        // left on disk.
        EXPECT_EQ(fs::exists(folder), c.kept);
        EXPECT_EQ(recorder->status(), "");
        EXPECT_EQ(recorder->phase(), Phase::Idle);
        if (result) {
            EXPECT_DOUBLE_EQ(result->duration, 14401.0 / 48000);
        }
        // The kept case leaves its folder behind; removing it gives each case a clean path, so the
        // existence check speaks for its own take.
        fs::remove_all(folder);
    }
}

TEST_F(RecorderTest, AMeetingRecordsTwoTracksMergesTheirLinesAndMixesThem) {
    allowMeetings();
    FakeLiveFactory::Script me, others;
    // These are the lines each transcriber hands over when it finishes. They are separate from the
    // live updates, which the test sends by hand further down.
    me.result.segments = {seg(0.5, 1.0, "Hello there.", Speaker::me)};
    others.result.segments = {seg(0.0, 0.5, "Hi.", Speaker::others)};
    lives.script(Speaker::me, me);
    lives.script(Speaker::others, others);
    make();
    ASSERT_EQ(start(true), true);
    EXPECT_TRUE(recorder->meeting());
    EXPECT_TRUE(fs::exists(folder / "me.caf"));
    EXPECT_TRUE(fs::exists(folder / "others.caf"));
    EXPECT_FALSE(fs::exists(folder / "recording.caf"));
    ASSERT_TRUE(sys.running());

    // The first buffer of each side fixes where its track begins, so a short piece is enough to
    // set the microphone's start before the wait.
    mic.push(4096);
    std::this_thread::sleep_for(600ms);  // "Others" begins 0.6 s later
    sys.push(96000, 0.2f);
    // Together with the first 4096 frames this makes exactly one second on the microphone's track.
    mic.push(48000 - 4096);
    // A constant 0.1 gives a level of 0.4 in the plain take, so the 0.2 pushed on the other side
    // gives 0.8, just over this bound.
    EXPECT_TRUE(tickedTo([&] { return recorder->level() > 0.79f; })) << "the louder track sets the level";

    // Live lines: the other side's segments move by the offset.
    lives.last(Speaker::others)->onUpdate({seg(0.0, 0.5, "Hi.", Speaker::others)}, "and");
    lives.last(Speaker::me)->onUpdate({seg(0.5, 1.0, "Hello there.", Speaker::me)}, "so");
    ASSERT_TRUE(tickedTo([&] { return recorder->lines()->count() == 2; }));
    // The order proves the shift. As sent, "Hi." starts at 0.0 and would come first; moved by
    // about 0.6 it falls behind "Hello there." at 0.5.
    EXPECT_EQ(recorder->lines()->lines()[0].text, "Hello there.");
    EXPECT_NEAR(recorder->lines()->lines()[1].start, 0.6, 0.1);
    EXPECT_EQ(recorder->volatileText(), "so  ·  and");

    statuses.clear();
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Finishing the transcript…", "Mixing the two tracks…",
                                                  "Saving the recording…", ""}));
    EXPECT_TRUE(result->meeting);
    EXPECT_NEAR(result->trackOffset, 0.6, 0.1);
    EXPECT_EQ(result->audioFile, "audio.m4a");
    EXPECT_EQ(result->trackFiles, (std::vector<std::string>{"me.m4a", "others.m4a"}));
    // The other side has 96000 / 48000 = 2.0 s and begins about 0.6 s late, so it ends near 2.6 s,
    // well after the microphone's single second.
    EXPECT_NEAR(result->duration, 2.0 + result->trackOffset, 1e-9) << "the longer side plus its offset";
    ASSERT_EQ(result->segments.size(), 2u);
    EXPECT_EQ(result->segments[0].text, "Hello there.");
    // The finished lines are moved by the same offset the result reports: 0.0 plus trackOffset,
    // hence the very small tolerance.
    EXPECT_NEAR(result->segments[1].start, result->trackOffset, 1e-9);
    EXPECT_NEAR(AudioTools::duration(folder / "audio.m4a"), result->duration, 0.1);
    EXPECT_EQ(sys.state().stops, 1);
    EXPECT_FALSE(sys.running());
}

TEST_F(RecorderTest, OffsetsComeFromTheFirstBuffersAndNeverGoNegative) {
    allowMeetings();
    make();
    // Taken before the start, so a time 300 ms earlier is sure to lie before the microphone's
    // first buffer, however quickly the take begins.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(start(true), true);
    // The other side's first sound was heard before the microphone's track began.
    sys.push(48000, 0.1f, before - 300ms);
    mic.push(48000);
    const auto result = stop();
    ASSERT_TRUE(result);
    // The plain difference of the two first buffers would be -0.3 s or less here; it is held at
    // zero.
    EXPECT_EQ(result->trackOffset, 0) << "the other side first gives no negative offset";
}

TEST_F(RecorderTest, ATrackWithoutAFrameIsNotNamedAsATrack) {
    struct Case {
        bool mixFails;
        std::string audioFile;
    };
    // A working mix can be played even if one track is empty. When the mix fails, playback falls
    // to the track that has sound, others.m4a, and not to the microphone's empty one.
    for (const Case& c : {Case{false, "audio.m4a"}, Case{true, "others.m4a"}}) {
        SCOPED_TRACE(c.mixFails);
        allowMeetings();
        auto s = services();
        if (c.mixFails) s.mix = [](const fs::path&, const fs::path&, double, const fs::path&) { throw Error("no"); };
        make(s);
        ASSERT_EQ(start(true), true);
        sys.push(96000);  // only the other side spoke
        const auto result = stop();
        ASSERT_TRUE(result) << "either track may carry the recording";
        EXPECT_TRUE(result->trackFiles.empty()) << "a track without sound cannot be transcribed";
        EXPECT_EQ(result->audioFile, c.audioFile);
        // 96000 frames are 2.0 s. The microphone gave no first buffer to measure from, so no
        // offset is added.
        EXPECT_DOUBLE_EQ(result->duration, 2.0);
        EXPECT_TRUE(result->meeting);
        fs::remove_all(folder);
    }
}

TEST_F(RecorderTest, AFailedMixKeepsTheTracksAndPlaysTheMicrophone) {
    allowMeetings();
    auto s = services();
    s.mix = [](const fs::path&, const fs::path&, double, const fs::path& to) {
        // Leaves a partial file behind before failing, so the test can see that the recorder
        // removes it.
        std::ofstream(to) << "half";
        throw Error("The audio could not be saved on this device.");
    };
    make(s);
    ASSERT_EQ(start(true), true);
    mic.push(48000);
    sys.push(48000);
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->audioFile, "me.m4a");
    EXPECT_EQ(result->trackFiles, (std::vector<std::string>{"me.m4a", "others.m4a"}));
    EXPECT_FALSE(fs::exists(folder / "audio.m4a")) << "no half-written mix is left";
}

TEST_F(RecorderTest, VolatileTextsAreJoinedLeavingOutEmptyOnes) {
    allowMeetings();
    make();
    ASSERT_EQ(start(true), true);
    struct Case {
        std::string me, others, joined;
    };
    // Each expected text differs from the one before it, so a wait cannot succeed on what the
    // previous case left behind.
    for (const Case& c : {Case{"one", "two", "one  ·  two"}, Case{"", "two", "two"}, Case{"one", "", "one"},
                          Case{"", "", ""}}) {
        // The list of lines is empty on purpose: only the text still in progress changes, and each
        // side replaces just its own part.
        lives.last(Speaker::me)->onUpdate({}, c.me);
        lives.last(Speaker::others)->onUpdate({}, c.others);
        EXPECT_TRUE(test::waitUntil([&] { return recorder->volatileText().toStdString() == c.joined; }, 2s))
            << c.me << "|" << c.others << " gave " << recorder->volatileText().toStdString();
    }
}

TEST_F(RecorderTest, PausingDropsAudioAndResumingContinuesTheTrack) {
    make();
    ASSERT_EQ(start(), true);
    mic.push(24000);
    recorder->pause();
    EXPECT_EQ(recorder->phase(), Phase::Paused);
    // Read right after the call with no waiting: pausing clears the level itself and does not
    // leave that to the next tick.
    EXPECT_EQ(recorder->level(), 0);
    // The phase changes within pause(), but the tap is paused a little later, so its count has to
    // be waited for.
    ASSERT_TRUE(test::waitUntil([&] { return mic.with([](auto& s) { return s.pauses; }) == 1; }, 2s));
    // Makes the double deliver again although it was told to pause. Only then does the next push
    // show that the recorder itself drops the sound.
    mic.with([](auto& s) { s.paused = false; return 0; });  // a tap that still delivers while paused
    mic.push(48000);
    EXPECT_TRUE(tickedTo([&] { return recorder->elapsed() == 0.5; }));
    EXPECT_EQ(recorder->level(), 0) << "no level while paused";
    recorder->pause();  // not recording: nothing
    EXPECT_EQ(recorder->phase(), Phase::Paused);

    recorder->resume();
    ASSERT_TRUE(test::waitUntil([&] { return recorder->phase() == Phase::Recording; }, 2s));
    EXPECT_EQ(mic.with([](auto& s) { return s.starts; }), 2) << "resume restarts the tap";
    mic.push(24000);
    EXPECT_TRUE(tickedTo([&] { return recorder->elapsed() == 1.0; }));
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_DOUBLE_EQ(result->duration, 1.0) << "paused time leaves no gap";
}

TEST_F(RecorderTest, ALostMicrophonePausesAndResumeFailsUntilItIsBack) {
    make();
    ASSERT_EQ(start(), true);
    // Another real microphone: restarted, the take goes on.
    mic.change();
    // The second start shows that the tap was restarted in place, without the phase leaving
    // recording.
    ASSERT_TRUE(test::waitUntil([&] { return mic.with([](auto& s) { return s.starts; }) == 2; }, 2s));
    EXPECT_EQ(recorder->phase(), Phase::Recording);
    EXPECT_EQ(recorder->error(), "");

    mic.setFormat(std::nullopt);  // the default source is a monitor now, or gone
    mic.change();
    ASSERT_TRUE(test::waitUntil([&] { return recorder->phase() == Phase::Paused; }, 2s));
    EXPECT_EQ(recorder->error(), "The microphone stopped: The audio could not be read (no microphone was found).");

    recorder->resume();
    // The phase is paused before and after the failed attempt, and an error was already showing,
    // so only the new opening words tell that resume has given its answer.
    ASSERT_TRUE(test::waitUntil([&] { return recorder->error().startsWith("Recording could not continue"); }, 2s));
    EXPECT_EQ(recorder->error(), "Recording could not continue: The audio could not be read (no microphone was found).");
    EXPECT_EQ(recorder->phase(), Phase::Paused);
    mic.push(48000);
    EXPECT_EQ(recorder->elapsed(), 0);

    mic.setFormat(audio::AudioFormat{audio::SampleKind::float32, 44100, 2, false});  // back, another device
    recorder->resume();
    ASSERT_TRUE(test::waitUntil([&] { return recorder->phase() == Phase::Recording; }, 2s));
    // At this device's rate 44100 frames are one second. A lower bound is used because converting
    // between rates need not yield exactly 48000 frames at once.
    mic.push(44100);
    EXPECT_TRUE(tickedTo([&] { return recorder->elapsed() > 0.9; })) << "converted to 48 kHz mono";
}

// What the microphone's own clock says happened between two halves of a second of sound, and
// the track it gives: sound that never came is silence; paused time is no gap.
TEST_F(RecorderTest, TheMicrophoneTrackKeepsTimeWithItsOwnClock) {
    struct Case {
        const char* name;
        std::function<void(Recorder&, test::FakeMicrophone&)> between;
        double seconds;
    };
    // Changes and resumes are carried out after the call returns. Waiting for the start count
    // makes sure that what follows reaches the restarted tap.
    const auto restarted = [](test::FakeMicrophone& m, int starts) {
        return test::waitUntil([&] { return m.with([](auto& s) { return s.starts; }) == starts; }, 2s);
    };
    const Case cases[] = {
        {"nothing", [](Recorder&, test::FakeMicrophone&) {}, 1.0},
        {"half a second that never came", [](Recorder&, test::FakeMicrophone& m) { m.skip(0.5); }, 1.5},
        {"a jitter of the clock", [](Recorder&, test::FakeMicrophone& m) { m.skip(0.05); }, 1.0},
        {"another microphone, a quarter of a second to switch",
         [&](Recorder&, test::FakeMicrophone& m) {
             m.change();
             // An ASSERT inside a lambda leaves only the lambda, so after a failure here the case
             // still runs on to its stop.
             ASSERT_TRUE(restarted(m, 2));
             // Skipped after the restart, so the gap lies between the old microphone's last sound
             // and the new one's first: 0.5 + 0.25 + 0.5 = 1.25 s.
             m.skip(0.25);
         },
         1.25},
        {"paused for five seconds",
         [&](Recorder& r, test::FakeMicrophone& m) {
             r.pause();
             m.skip(5);
             r.resume();
             ASSERT_TRUE(restarted(m, 2));
             // The restarted tap alone is not enough. Sound pushed before the phase is recording
             // again would be dropped and the track would come out short.
             ASSERT_TRUE(test::waitUntil([&] { return r.phase() == Phase::Recording; }, 2s));
         },
         1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeMicrophone fresh;
        // A new double for each case sets the start count back, which restarted() relies on when
        // it waits for the number two.
        mic = fresh;
        make();
        ASSERT_EQ(start(), true);
        mic.push(24000);
        c.between(*recorder, mic);
        mic.push(24000);
        const auto result = stop();
        ASSERT_TRUE(result);
        // The duration in the result is counted from the track and is held to a millisecond; the
        // one below is measured from the compressed file and gets more room.
        EXPECT_NEAR(result->duration, c.seconds, 1e-3);
        EXPECT_NEAR(AudioTools::duration(folder / result->audioFile), c.seconds, 0.03);
        fs::remove_all(folder);
    }
}

// While a tap's sound server is away the take goes on and says so, for either track; the
// sentence goes once the sound is back, and the live transcript is not called complete.
TEST_F(RecorderTest, ASoundServerAwayIsShownWhileTheTakeGoesOn) {
    const std::string micLine = "The microphone could not be used (the sound server is not answering).";
    const std::string sysLine = "This computer's sound could not be recorded (the sound server is not answering).";
    allowMeetings();
    make();
    ASSERT_EQ(start(true), true);
    mic.setTrouble(micLine);
    EXPECT_TRUE(tickedTo([&] { return recorder->error().toStdString() == micLine; }));
    sys.setTrouble(sysLine);
    // With both sides in trouble the sentences are joined by a space, the microphone's first. Each
    // is removed on its own when its side recovers.
    EXPECT_TRUE(tickedTo([&] { return recorder->error().toStdString() == micLine + " " + sysLine; }));
    mic.setTrouble({});
    EXPECT_TRUE(tickedTo([&] { return recorder->error().toStdString() == sysLine; }));
    EXPECT_EQ(recorder->phase(), Phase::Recording);
    sys.setTrouble({});
    EXPECT_TRUE(tickedTo([&] { return recorder->error().isEmpty(); })) << "the sentence stays";
    mic.push(48000);
    sys.push(48000);
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->liveRan);
    EXPECT_FALSE(result->liveComplete);
}

// The taps start at once; what is said while the transcribers get ready reaches them.
TEST_F(RecorderTest, NothingSaidWhileTheTranscribersGetReadyIsLost) {
    allowMeetings();
    std::promise<void> ready;
    FakeLiveFactory::Script script;
    // Both scripts wait for the same moment, and a plain future can be waited for by one holder
    // only, so it is shared.
    script.gate = ready.get_future().share();
    lives.script(Speaker::me, script);
    lives.script(Speaker::others, script);
    make();
    std::optional<bool> outcome;
    // Called directly, because the fixture's start() waits for an outcome that cannot come until
    // the gate is opened below.
    recorder->start(folder, "en-US", true, [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(test::waitUntil([&] { return mic.with([](auto& s) { return s.running; }) && sys.running(); }, 5s));
    EXPECT_EQ(recorder->phase(), Phase::Preparing);
    mic.push(24000, 0.1f);
    sys.push(24000, 0.1f);
    ready.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }, 5s));
    ASSERT_EQ(outcome, true);
    // A different loudness from the early half; the count below must cover both, 24000 + 24000 =
    // 48000. A transcriber that missed the preparation would have only 24000.
    mic.push(24000, 0.2f);
    sys.push(24000, 0.2f);
    for (const auto& live : lives.made()) {
        std::lock_guard guard(live->mutex);
        EXPECT_EQ(live->appended, 48000) << (live->speaker == Speaker::others ? "others" : "me");
    }
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->liveComplete);
    EXPECT_NEAR(result->duration, 1.0, 0.05);
}

TEST_F(RecorderTest, CallbacksOfAnotherTakeOrPhaseAreDropped) {
    FakeLiveFactory::Script script;
    script.progressLine = "Downloading the English speech model…";
    lives.script(std::nullopt, script);
    make();
    ASSERT_EQ(start(), true);
    EXPECT_EQ(recorder->status(), "") << "recording clears the preparation line";
    // Held past the end of its take, so the test can later speak with the voice of a transcriber
    // that should no longer be heard.
    auto first = lives.last(std::nullopt);
    // Copied while the first take runs, since the next start gives the microphone a callback of
    // its own.
    const auto staleChange = mic.with([](auto& s) { return s.onChange; });
    mic.push(48000);
    ASSERT_TRUE(stop());
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 1.0);

    ASSERT_EQ(start(), true);
    // Read once the second take runs, so any further start can come only from the stale callback.
    const int starts = mic.with([](auto& s) { return s.starts; });
    first->onUpdate({seg(0, 1, "From before.")}, "late");
    ASSERT_TRUE(staleChange);
    staleChange();
    // Nothing is meant to happen, so there is no condition to wait for. The sleep gives other
    // threads time to act, and processEvents then delivers whatever they queued.
    std::this_thread::sleep_for(300ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder->lines()->count(), 0) << "a late line of the last take";
    EXPECT_EQ(recorder->volatileText(), "");
    EXPECT_EQ(mic.with([](auto& s) { return s.starts; }), starts) << "a change of the last take restarted this one";
    EXPECT_EQ(recorder->elapsed(), 0);

    // This take's own callbacks once it has ended.
    auto second = lives.last(std::nullopt);
    const auto change = mic.with([](auto& s) { return s.onChange; });
    bool cancelled = false;
    recorder->cancel([&] { cancelled = true; });
    ASSERT_TRUE(test::waitUntil([&] { return cancelled; }, 5s));
    ASSERT_TRUE(change);
    change();
    second->onUpdate({seg(0, 1, "Later still.")}, "");
    std::this_thread::sleep_for(200ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(mic.with([](auto& s) { return s.starts; }), starts);
    EXPECT_EQ(recorder->lines()->count(), 0);
    EXPECT_EQ(recorder->phase(), Phase::Idle);
}

TEST_F(RecorderTest, NothingIsConsumedAfterTheStop) {
    allowMeetings();
    make();
    ASSERT_EQ(start(true), true);
    // Ended through its stop token, so a failed assertion below ends it too instead of hanging.
    std::jthread feeder([&](std::stop_token feeding) {
        while (!feeding.stop_requested()) {
            // 480 frames are 10 ms at 48 kHz, matching the sleep, so the feeder runs at about the
            // speed of a real microphone.
            mic.push(480);
            sys.push(480);
            std::this_thread::sleep_for(10ms);
        }
    });
    // Half a second of sound, however slowly a busy machine runs the feeder: more than the
    // shortest take that is kept.
    ASSERT_TRUE(test::waitUntil([&] { return mic.with([](auto& s) { return s.delivered; }) >= 24000; }, 30s));
    const auto result = stop();
    ASSERT_TRUE(result);
    const auto delivered = mic.with([](auto& s) { return s.delivered; });
    // The feeder goes on pushing a tenth of a second more into the stopped microphone.
    ASSERT_TRUE(test::waitUntil([&] { return mic.with([](auto& s) { return s.afterStop; }) >= 4800; }, 30s));
    feeder.request_stop();
    // Joined before the counts are compared, so no push can still be under way.
    feeder.join();
    EXPECT_EQ(mic.with([](auto& s) { return s.delivered; }), delivered);
    EXPECT_FALSE(mic.with([](auto& s) { return s.running; }));
    EXPECT_FALSE(sys.running());
    // What was written before the stop is all in the track, as the result says. (A feeder slower
    // than the microphone's clock leaves the end of the take without sound: that is silence.)
    std::int64_t heard = 0;
    AudioTools::read(folder / result->trackFiles[0], AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        // The comparison adds 1 for a sample louder than 0.05 and 0 otherwise. Silence filled in
        // for missing sound is therefore left out, and only what the microphone delivered is
        // counted.
        for (std::uint32_t i = 0; i < b.frameLength(); ++i) heard += std::abs(b.floatChannel(0)[i]) > 0.05f;
    });
    EXPECT_NEAR(double(heard) / 48000, double(delivered) / 48000, 0.05);
}

TEST_F(RecorderTest, AFailedWriteOnEitherTrackIsShown) {
    for (bool others : {false, true}) {
        SCOPED_TRACE(others);
        allowMeetings();
        make();
        ASSERT_EQ(start(true), true);
        {
            // The limit is 65536 bytes, and one second needs 48000 x 2 = 96000, so the write fails
            // partway. It lasts for this block only and does not touch later file work.
            test::FileSizeLimit limit(64 * 1024);
            if (others)
                sys.push(48000);  // about 96 kB of 16-bit samples
            else
                mic.push(48000);
        }
        EXPECT_TRUE(tickedTo([&] { return recorder->error() == "The recording could not be written. Is the device full?"; }));
        EXPECT_EQ(recorder->phase(), Phase::Recording) << "the take goes on";
        recorder->cancel([] {});
        // The next round replaces the recorder, so this take has to be fully over first.
        ASSERT_TRUE(test::waitUntil([&] { return recorder->phase() == Phase::Idle; }, 5s));
    }
}

TEST_F(RecorderTest, FailedStartsCleanUpAndSayWhy) {
    struct Case {
        std::string name;
        // Runs before the recorder is made, so it can change the doubles, the services or the
        // folder of the take.
        std::function<void(RecorderTest&, Recorder::Services&)> arrange;
        std::string error;
        bool meeting = false;
    };
    const std::vector<Case> cases = {
        {"refused", [](RecorderTest&, Recorder::Services& s) { s.permission = std::make_shared<test::RefusingPermission>(); },
         "Quillora may not use the microphone. Allow it in your system's sound or privacy settings, then try again."},
        {"no microphone", [](RecorderTest& t, Recorder::Services&) { t.mic.setFormat(std::nullopt); },
         "The audio could not be read (no microphone was found)."},
        {"tap fails", [](RecorderTest& t, Recorder::Services&) { t.mic.setStartFailure("The microphone could not be used (busy)."); },
         "The microphone could not be used (busy)."},
        {"capture refused",
         [](RecorderTest& t, Recorder::Services&) {
             t.allowMeetings();
             t.sys.setStartFailure("Quillora may not record this computer's sound.");
         },
         "Quillora may not record this computer's sound.", true},
        {"folder cannot be made",
         [](RecorderTest& t, Recorder::Services&) {
             // A plain file in the middle of the path makes creating the folder fail whatever
             // rights the user has, which a read-only folder would not.
             std::ofstream(t.folder.parent_path() / "blocker") << "a file where a folder is needed";
             t.folder = t.folder.parent_path() / "blocker" / "TAKE";
         },
         "The folder \u201C" + (folder.parent_path() / "blocker" / "TAKE").string() +
             "\u201D could not be created (Not a directory)."},
    };
    const fs::path takeFolder = folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mic = test::FakeMicrophone();
        sys = test::FakeSystemAudio();
        FakeLiveFactory::Script script;
        script.progressLine = "Downloading the English speech model…";
        // A meeting's transcribers are looked up by speaker and a plain take's by none, so the
        // script has to be filed under the right one to be used.
        lives.script(c.meeting ? std::optional(Speaker::me) : std::nullopt, script);
        auto s = services();
        c.arrange(*this, s);
        make(s);
        ASSERT_EQ(start(c.meeting), false);
        EXPECT_EQ(recorder->error().toStdString(), c.error);
        EXPECT_EQ(recorder->phase(), Phase::Idle);
        EXPECT_EQ(recorder->status(), "") << "no stale preparation line";
        EXPECT_FALSE(recorder->meeting());
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(mic.with([](auto& s) { return s.running; })) << "the microphone is stopped";
        EXPECT_FALSE(sys.running());
        // The list gathers the transcribers of the earlier cases too, and none of them may have
        // been prepared.
        for (const auto& live : lives.made())
            EXPECT_FALSE(live->prepared) << "the taps run before a transcriber gets ready";
        // Only one case is a meeting. Clearing the factory and restoring the folder keep its
        // changes and those of the blocked path out of the next case.
        Recorder::systemAudioFactory = nullptr;
        folder = takeFolder;
    }
    // The next start clears the error at once.
    mic = test::FakeMicrophone();
    make();
    // Started directly, since the helper would wait until recording and miss the state right after
    // the call that the next two lines check.
    recorder->start(folder, "en-US", false, [](bool) {});
    EXPECT_EQ(recorder->error(), "");
    EXPECT_EQ(recorder->phase(), Phase::Preparing);
    EXPECT_TRUE(test::waitUntil([&] { return recorder->phase() == Phase::Recording; }, 5s));
}

TEST_F(RecorderTest, ATranscriberThatCannotBePreparedLeavesANoteAndTheTakeRunning) {
    allowMeetings();
    FakeLiveFactory::Script me, others;
    me.prepareFailure = "The speech model for English is missing.";
    others.prepareFailure = "Speech recognition failed.";
    lives.script(Speaker::me, me);
    lives.script(Speaker::others, others);
    make();
    ASSERT_EQ(start(true), true);
    // Both sides fail, but the note carries a single reason, here that of the other side.
    EXPECT_EQ(recorder->liveNote(),
              "Live transcript is off: Speech recognition failed. The recording is still saved and can be "
              "transcribed afterwards.");
    mic.push(48000);
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->liveRan);
    // No transcriber ran, so none was incomplete. This flag says something about the transcript
    // only when read together with liveRan.
    EXPECT_TRUE(result->liveComplete);
}

TEST_F(RecorderTest, BothTranscribersFinishTogetherAndAnIncompleteOneIsTold) {
    allowMeetings();
    FakeLiveFactory::Script me, others;
    // One after the other the two would need 1600 ms, together about 800, so the 1500 ms limit
    // below tells the two ways apart.
    me.finishTime = 800ms;
    others.finishTime = 800ms;
    others.result.complete = false;
    lives.script(Speaker::me, me);
    lives.script(Speaker::others, others);
    make();
    ASSERT_EQ(start(true), true);
    mic.push(48000);
    const auto begun = std::chrono::steady_clock::now();
    const auto result = stop();
    ASSERT_TRUE(result);
    auto a = lives.last(Speaker::me);
    auto b = lives.last(Speaker::others);
    EXPECT_LT(std::chrono::abs(a->finishStarted - b->finishStarted), 300ms) << "finished one after the other";
    EXPECT_LT(std::max(a->finishEnded, b->finishEnded) - begun, 1500ms);
    EXPECT_TRUE(result->liveRan);
    // One incomplete side is enough to make the whole transcript incomplete, even though the other
    // finished properly.
    EXPECT_FALSE(result->liveComplete);
}

TEST_F(RecorderTest, AudioGoesOnIntoTheTracksWhileTheTranscribersFinish) {
    FakeLiveFactory::Script script;
    script.finishTime = 600ms;
    lives.script(std::nullopt, script);
    make();
    ASSERT_EQ(start(), true);
    mic.push(48000);
    std::optional<RecorderResult> result;
    bool called = false;
    // Called directly, because the helper would return only when the take is saved, too late to
    // push sound during the finish.
    recorder->stop([&](std::optional<RecorderResult> r) { result = std::move(r); called = true; });
    EXPECT_EQ(recorder->phase(), Phase::Saving);
    // A wait of 200 ms lands well inside the 600 ms the transcriber takes to finish, so the push
    // comes while the tracks are still open.
    std::this_thread::sleep_for(200ms);
    mic.push(24000);  // written while finishing
    ASSERT_TRUE(test::waitUntil([&] { return called; }, 10s));
    ASSERT_TRUE(result);
    // The second before the stop and the 24000 / 48000 = 0.5 s during the finish both count.
    EXPECT_DOUBLE_EQ(result->duration, 1.5);
}

TEST_F(RecorderTest, StartStopAndCancelOnlyWhereTheyFit) {
    make();
    bool stopped = false;
    // The flag turns true only if done is called with no result, and it is checked without
    // waiting, so an idle recorder must answer within the call.
    recorder->stop([&](std::optional<RecorderResult> r) { stopped = !r.has_value(); });
    EXPECT_TRUE(stopped) << "stop while idle gives nothing";

    FakeLiveFactory::Script slow;
    // Keeps the first start in preparation long enough for the second to meet it there.
    slow.prepareTime = 300ms;
    lives.script(std::nullopt, slow);
    std::optional<bool> first, second;
    recorder->start(folder, "en-US", false, [&](bool ok) { first = ok; });
    recorder->start(folder / "other", "en-US", false, [&](bool ok) { second = ok; });
    // Checked before the event loop runs again: the refusal comes within the call and does not
    // wait for the first start.
    EXPECT_EQ(second, false) << "a second start while preparing";
    ASSERT_TRUE(test::waitUntil([&] { return first.has_value(); }, 5s));
    EXPECT_EQ(first, true);
    EXPECT_EQ(start(), false) << "a second start while recording";
    // The refused starts must not build a microphone of their own, nor create a folder.
    EXPECT_EQ(mic.with([](auto& s) { return s.made; }), 1);
    EXPECT_FALSE(fs::exists(folder / "other"));

    mic.push(48000);
    // Cancelling is tried from the paused phase, which has to lead to idle just as recording does.
    recorder->pause();
    bool cancelled = false;
    recorder->cancel([&] { cancelled = true; });
    EXPECT_EQ(recorder->phase(), Phase::Saving);
    recorder->resume();  // nothing while saving
    ASSERT_TRUE(test::waitUntil([&] { return cancelled; }, 5s));
    EXPECT_EQ(recorder->phase(), Phase::Idle);
    EXPECT_FALSE(fs::exists(folder));
    // A cancelled take still finishes its transcriber, although its text is thrown away with the
    // folder.
    EXPECT_TRUE(lives.last(std::nullopt)->finished);
    EXPECT_FALSE(mic.with([](auto& s) { return s.running; }));
}

TEST_F(RecorderTest, AMeetingWithoutASystemSourceIsAPlainRecording) {
    make();
    EXPECT_FALSE(recorder->canRecordMeeting());
    // A meeting is asked for, but with no factory set the start succeeds as a plain take instead
    // of failing: one track, one transcriber and no speakers.
    ASSERT_EQ(start(true), true);
    EXPECT_FALSE(recorder->meeting());
    EXPECT_TRUE(fs::exists(folder / "recording.caf"));
    EXPECT_EQ(lives.made().size(), 1u);
    EXPECT_EQ(lives.made()[0]->speaker, std::nullopt);
    mic.push(48000);
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->meeting);
    allowMeetings();
    // The same recorder now answers differently, so the factory is looked up at each call and not
    // remembered from when the recorder was made.
    EXPECT_TRUE(recorder->canRecordMeeting());
}

}  // namespace
}  // namespace quillora
