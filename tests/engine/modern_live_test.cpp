/*
 * Tests ModernLive, which transcribes audio while it is being recorded. Buffers go in through
 * append() and are queued, a feeder thread converts them and passes them to the scripted analyser,
 * and a collector thread turns the results into calls of the update callback and into segments.
 * The order of calls is make, prepare(), append() as often as needed, then finish(), and several
 * tests step outside it on purpose. Because the work runs on other threads, the tests wait on
 * conditions or on finish() before they look at the outcome, and use long time limits so that a
 * loaded machine does not fail them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/locales.h"
#include "engine/audio_tools.h"
#include "engine/engine_error.h"
#include "engine/modern_live.h"
#include "engine/support/speech_doubles.h"

using namespace quillora;
using namespace quillora::testing;
using namespace std::chrono_literals;

namespace {

// The update callback's calls, with a wait for the n-th.
class Updates {
public:
    LiveTranscriber::UpdateFn fn() {
        return [this](const std::vector<Segment>& segments, const std::string& text) {
            std::vector<std::string> texts;
            // Keeps the texts alone and gathers them before taking the lock; ids and times would
            // make the expected calls awkward to write.
            for (const auto& s : segments) texts.push_back(s.text);
            {
                std::lock_guard lock(mutex_);
                calls_.emplace_back(std::move(texts), text);
            }
            changed_.notify_all();
        };
    }
    // The count is checked under the lock before sleeping, so calls made before the wait are seen
    // too. Gives false after 30 s, which turns a missing update into a failure instead of a hang.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
    }
    // Returns a copy, since the callback may add to the list while the caller is reading.
    std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Guards calls_, which the callback fills on one thread and the test reads on another.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

// A record-format buffer whose samples all hold `value`.
std::unique_ptr<audio::PcmBuffer> recorded(float value, std::uint32_t frames = 4096) {
    auto b = audio::PcmBuffer::make(AudioTools::recordFormat(), frames);
    b->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) b->floatChannel(0)[i] = value;
    return b;
}

// One live session with its doubles. Declared ahead of the transcriber in the tests, so it is
// destroyed after it and the callback's target is still there while the threads are joined.
struct Fixture {
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<ScriptedAnalysis> analysis = std::make_shared<ScriptedAnalysis>(log);
    std::shared_ptr<ScriptedAssets> assets = std::make_shared<ScriptedAssets>(log);
    ProgressRecorder progress{log};
    Updates updates;
    ModernEngine::Context context;

    Fixture() {
        context.services = {analysis, assets};
        context.downloadPoll = 5ms;
        // Far beyond any finish under load; the cases about a stuck analyser shorten it.
        context.liveFinishTimeout = 60s;
    }
    // The session is not prepared yet. Tests change `context` and the analyser's script before
    // calling this or prepared().
    std::unique_ptr<ModernLive> make(const std::string& locale = "en-US") {
        return std::make_unique<ModernLive>(locale, Speaker::me, updates.fn(), context);
    }
    std::unique_ptr<ModernLive> prepared() {
        auto live = make();
        live->prepare(progress.fn());
        return live;
    }
    // Dereferences the latest transcriber, so there must be one; the tests call this after
    // prepare().
    ScriptedTranscriber& module() { return *analysis->lastTranscriber(); }
    std::shared_ptr<ScriptedAnalyzer> analyzer() { return analysis->lastAnalyzer(); }
};

// Equal ids show that two results hold the same segments, not new ones that happen to read alike.
std::vector<Uuid> ids(const LiveResult& r) {
    std::vector<Uuid> out;
    for (const auto& s : r.segments) out.push_back(s.id);
    return out;
}

std::vector<std::string> texts(const LiveResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.segments) out.push_back(s.text);
    return out;
}

}  // namespace

TEST(ModernLive, FeedsOnlyAfterPreparationAsOneContiguousStreamInOrder) {
    Fixture f;
    f.context.makeConverter = {};  // no converter: record-format copies go in as they are
    auto live = f.make();
    // Had this buffer been kept, the analyser would have received six and the first would hold 9.
    live->append(*recorded(9));  // before preparation: dropped
    live->prepare(f.progress.fn());
    auto buffer = recorded(0);
    for (int i = 1; i <= 5; ++i) {
        for (std::uint32_t k = 0; k < buffer->frameLength(); ++k) buffer->floatChannel(0)[k] = static_cast<float>(i);
        live->append(*buffer);  // the lender reuses its buffer
    }
    // finish() lets the queue run empty before it ends the stream, so all five buffers have
    // arrived once it returns.
    const LiveResult result = live->finish();
    EXPECT_TRUE(result.complete);

    const auto buffers = f.analyzer()->buffers();
    ASSERT_EQ(buffers.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(buffers[i]->format(), AudioTools::recordFormat());
        // The one lent buffer ends up full of 5s, so values from 1 to 5 prove that append() copied
        // the samples before returning.
        EXPECT_EQ(buffers[i]->floatChannel(0)[100], static_cast<float>(i + 1));
    }
    // Unlike the file path, live audio carries no start times; the buffers simply follow one
    // another.
    for (const auto& start : f.analyzer()->startTimes()) EXPECT_FALSE(start.has_value());
    // Volatile results supply the text shown while someone is still speaking.
    EXPECT_TRUE(f.module().options().volatileResults);
    EXPECT_TRUE(f.module().options().audioTimeRange);
}

TEST(ModernLive, ConvertsToTheAnalysersFormatOffTheAudioThread) {
    Fixture f;  // the system's converter, 48 kHz to 16 kHz
    auto live = f.prepared();
    for (int i = 0; i < 24; ++i) live->append(*recorded(0.1f));  // about 2 s
    live->finish();
    double seconds = 0;
    for (const auto& b : f.analyzer()->buffers()) {
        EXPECT_EQ(b->format(), *f.analysis->format);
        seconds += b->seconds();
    }
    // 24 * 4096 = 98304 frames, which is 2.048 s at 48 kHz. The duration must survive the
    // conversion even though the frame count does not.
    EXPECT_NEAR(seconds, 24 * 4096 / 48000.0, 0.05);
}

// append() is called from the audio thread, which must not wait. The converter is blocked here
// until the test releases it, so an append() that waited for it could not return.
TEST(ModernLive, AppendOnlyQueuesWhileConversionIsSlow) {
    Fixture f;
    std::promise<void> release;
    // Shared, because the converter is stored as a copyable function and waits on the same release
    // for each buffer.
    std::shared_future<void> released = release.get_future().share();
    f.context.makeConverter = [released](const audio::AudioFormat&, const audio::AudioFormat&) {
        return ModernEngine::Context::Convert([released](const audio::PcmBuffer& b) {
            released.wait();  // a converter stuck until the test lets it go
            // One buffer out for each one in, so the buffers can be counted at the end.
            return b.copy();
        });
    };
    auto live = f.prepared();
    // Should append() wait for the converter, only this watchdog lets the converter go.
    std::promise<void> appended;
    // A plain bool is enough: the watchdog writes it, and the test reads it after join().
    bool watchdogReleased = false;
    std::thread watchdog([&, done = appended.get_future()] {
        watchdogReleased = done.wait_for(60s) == std::future_status::timeout;
        // Reached both after a timeout and after a normal signal, so the converter is let go in
        // either case and finish() cannot hang on it.
        release.set_value();
    });
    for (int i = 0; i < 50; ++i) live->append(*recorded(static_cast<float>(i)));
    appended.set_value();
    watchdog.join();
    EXPECT_FALSE(watchdogReleased);  // all 50 were queued while the converter was stuck
    live->finish();
    EXPECT_EQ(f.analyzer()->buffers().size(), 50u);  // everything queued went in before the end
}

// Each update carries all final segments so far and the current volatile text. A final result
// empties that text, even when it covers another stretch: "next", at 1 to 1.3, disappears when the
// result from 5 to 6 arrives.
TEST(ModernLive, VolatileTextUpdatesAloneAndFinalResultsBecomeSegments) {
    Fixture f;
    // Declared ahead of the callback, which captures it by reference and appends through it. It is
    // assigned before prepare(), so it is set by the time results arrive.
    std::unique_ptr<ModernLive> live;
    auto inner = f.updates.fn();
    // The callback may feed the transcriber: it is never called with the transcriber's lock held.
    live = std::make_unique<ModernLive>("en-US", Speaker::me,
                                        [&](const std::vector<Segment>& s, const std::string& t) {
                                            // Sixteen frames are enough to exercise append() from
                                            // inside the callback.
                                            live->append(*recorded(0, 16));
                                            inner(s, t);
                                        },
                                        f.context);
    live->prepare(f.progress.fn());
    f.module().deliver(result({{"hello wor", 0, 0.8}}, 0, 0.8, false));
    f.module().deliver(result({{"Hello", 0, 0.4}, {" world.", 0.5, 0.9}}, 0, 1));
    f.module().deliver(result({{"next", 1, 1.3}}, 1, 1.3, false));
    f.module().deliver(result({{" Later", 5, 5.4}, {" on.", 5.5, 5.8}}, 5, 6));
    f.module().deliver(result({{" Before.", 3, 3.5}}, 3, 3.5));  // kept in result order
    // Results are handled on another thread, so the calls can be compared only after all five have
    // come in.
    ASSERT_TRUE(f.updates.waitFor(5));
    using Call = std::pair<std::vector<std::string>, std::string>;
    const std::vector<Call> expected{
        {{}, "hello wor"},
        {{"Hello world."}, ""},
        {{"Hello world."}, "next"},
        {{"Hello world.", "Later on."}, ""},
        {{"Hello world.", "Later on.", "Before."}, ""},
    };
    EXPECT_EQ(f.updates.calls(), expected);

    const LiveResult first = live->finish();
    // The volatile "next" was never confirmed by a final result, so it is not part of the
    // transcript.
    EXPECT_EQ(texts(first), (std::vector<std::string>{"Hello world.", "Later on.", "Before."}));
    EXPECT_EQ(first.segments.front().speaker, Speaker::me);
    EXPECT_TRUE(first.complete);
    // Taken after finish(), when feeding has ended, so a larger count later could come only from
    // the late append().
    const std::size_t fed = f.analyzer()->buffers().size();
    live->append(*recorded(1));  // after the end: ignored
    const LiveResult again = live->finish();
    EXPECT_EQ(ids(again), ids(first));
    EXPECT_EQ(f.analyzer()->buffers().size(), fed);
}

// The second caller must wait for the running finish and receive its result, not finalise again or
// come back with a transcript that lacks the last words.
TEST(ModernLive, ConcurrentFinishCallsShareOneResult) {
    Fixture f;
    // Finalising holds the first finish() until both callers have set off, so that they overlap.
    std::mutex mutex;
    std::condition_variable changed;
    int callers = 0;
    auto setOff = [&] {
        {
            std::lock_guard lock(mutex);
            ++callers;
        }
        changed.notify_all();
    };
    f.analysis->setUp = [&](ScriptedAnalyzer& a) {
        a.onFinalize = [&](ScriptedTranscriber& t) {
            std::unique_lock lock(mutex);
            // Gives up after 20 s, well below the finish limit of 60 s, so a caller that never
            // sets off shows up as a failed check, not as a timed-out finish.
            changed.wait_for(lock, 20s, [&] { return callers == 2; });
            // Releases the test's lock before handing the result over, so that no transcriber code
            // runs while it is held.
            lock.unlock();
            t.deliver(result({{"Last words.", 0, 1}}, 0, 1));
        };
    };
    auto live = f.prepared();
    auto a = std::async(std::launch::async, [&] {
        setOff();
        return live->finish();
    });
    auto b = std::async(std::launch::async, [&] {
        setOff();
        return live->finish();
    });
    const LiveResult ra = a.get();
    const LiveResult rb = b.get();
    // Read without the lock: both futures have been collected, so both increments are over.
    EXPECT_EQ(callers, 2);
    EXPECT_EQ(texts(ra), std::vector<std::string>{"Last words."});
    EXPECT_TRUE(ra.complete);
    EXPECT_EQ(ids(ra), ids(rb));
    EXPECT_EQ(ra, rb);
}

// Whatever goes wrong at the end, the segments already received are returned, and `complete` tells
// the caller whether something may be missing.
TEST(ModernLive, FinishReportsWhetherTheTranscriptIsComplete) {
    struct Case {
        const char* name;
        std::function<void(ScriptedAnalyzer&)> script;
        bool failStream;
        bool complete;
        std::chrono::milliseconds wait;  // a stuck analyser is given up after it; others finish well within
    };
    // Just the hanging analyser needs a short limit. The others keep 60 s, so finishing in under
    // 30 s shows that they did not wait it out.
    const Case cases[] = {
        {"finalised in time", {}, false, true, 60s},
        {"never finalises", [](ScriptedAnalyzer& a) { a.finalizeMode = ScriptedAnalyzer::Finalize::hangs; }, false,
         false, 300ms},
        {"finalising fails", [](ScriptedAnalyzer& a) { a.finalizeMode = ScriptedAnalyzer::Finalize::fails; }, false,
         false, 60s},
        {"result stream failed", {}, true, false, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.context.liveFinishTimeout = c.wait;
        f.analysis->setUp = c.script;
        auto live = f.prepared();
        live->append(*recorded(0));
        f.module().deliver(result({{"Kept.", 0, 0.5}}, 0, 0.5));
        // Makes sure "Kept." has been collected before the stream is broken; otherwise the failure
        // could overtake it.
        ASSERT_TRUE(f.updates.waitFor(1));
        if (c.failStream) {
            f.module().fail("results broke");
            // A result after the failure is dropped, so "Lost." must not appear in the transcript.
            f.module().deliver(result({{"Lost.", 1, 1.5}}, 1, 1.5));
        }
        const auto begun = std::chrono::steady_clock::now();
        const LiveResult r = live->finish();
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(texts(r), std::vector<std::string>{"Kept."});
        EXPECT_EQ(r.complete, c.complete);
        // Bounded when stuck, and no waiting out the limit when the analyser is done or has failed.
        EXPECT_LT(took, 30s);
    }
}

// The lower bound shows that the analyser is given its full 300 ms before being cancelled, and the
// returned result is marked incomplete.
TEST(ModernLive, AStuckAnalyserIsCancelledAfterTheWait) {
    Fixture f;
    f.context.liveFinishTimeout = 300ms;
    f.analysis->setUp = [](ScriptedAnalyzer& a) { a.finalizeMode = ScriptedAnalyzer::Finalize::hangs; };
    auto live = f.prepared();
    const auto begun = std::chrono::steady_clock::now();
    const LiveResult r = live->finish();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(f.analyzer()->cancelled());
}

// prepare() throws to its caller instead of leaving the error for finish(). Reaching ADD_FAILURE
// means that it returned normally.
TEST(ModernLive, PreparationFailuresReachTheCaller) {
    {
        SCOPED_TRACE("language");
        Fixture f;
        auto live = f.make("xx-YY");
        try {
            live->prepare(f.progress.fn());
            ADD_FAILURE() << "prepared";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::languageNotSupported);
        }
    }
    {
        SCOPED_TRACE("no audio format");
        Fixture f;
        f.analysis->format.reset();
        auto live = f.make();
        try {
            live->prepare(f.progress.fn());
            ADD_FAILURE() << "prepared";
        } catch (const EngineError& e) {
            // The whole text is compared; it is shorter than the file path's message, which goes
            // on with "for this language".
            EXPECT_EQ(std::string(e.what()), "Transcription failed: no audio format");
        }
    }
    {
        SCOPED_TRACE("analyser does not start");
        Fixture f;
        f.analysis->setUp = [](ScriptedAnalyzer& a) { a.startFailure = "busy"; };
        auto live = f.make();
        EXPECT_THROW(live->prepare(f.progress.fn()), std::runtime_error);
        // The analyser already exists when its start fails, so it has to be cancelled, and the
        // session then takes in no audio.
        EXPECT_TRUE(f.analyzer()->cancelled());
        live->append(*recorded(0));  // not fed, no crash
        EXPECT_TRUE(f.analyzer()->buffers().empty());
    }
}

TEST(ModernLive, PreparationForwardsTheModelDownload) {
    Fixture f;
    f.assets->assetStatus = speech::AssetStatus::supported;
    auto live = f.prepared();
    const auto reports = f.progress.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(0.0, ModernEngine::downloadStatus(Locales::displayNameOrID("en-US"))));
    // Counted after prepare() has returned, so further reports could come only from feeding or
    // finishing.
    const std::size_t seen = reports.size();
    live->append(*recorded(0));
    live->finish();
    EXPECT_EQ(f.progress.reports().size(), seen);  // nothing but the download is reported
}

// Destroying a session without finish() must still stop both threads. If one of them kept waiting
// for work, the reset would not return.
TEST(ModernLive, DroppingAPreparedTranscriberEndsItsThreads) {
    Fixture f;
    auto live = f.prepared();
    live->append(*recorded(0));
    // A reference of the test's own, so that the analyser can still be asked once the transcriber
    // is gone.
    auto analyzer = f.analyzer();
    live.reset();  // joins the feeder and the collector
    EXPECT_TRUE(analyzer->cancelled());
}
