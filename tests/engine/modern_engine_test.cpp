/*
 * Drives ModernEngine's file transcription from end to end with a scripted analyser in place of a
 * recogniser. In most tests a fake reader hands out numbered chunks, the engine passes them to the
 * analyser, the script answers through the transcriber module, and the returned segments, the
 * progress reports and the cancel flag are checked. The fixture shares one event log among its
 * doubles, so that the order of events in different objects can be compared. A test alters the
 * fixture before calling run(), which does the whole job in one blocking call. Throttling and
 * cancelling are judged by elapsed time: the configured waits are far longer than the time
 * allowed, or form a lower bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/locales.h"
#include "engine/audio_tools.h"
#include "engine/engine_error.h"
#include "engine/modern_engine.h"
#include "engine/support/audio_fixtures.h"
#include "engine/support/speech_doubles.h"
#include "platform/task.h"

using namespace quillora;
using namespace quillora::testing;
using namespace std::chrono_literals;

namespace {

// As a run's start it marks the run as untimed; as a result's start or end, or a file's duration,
// it stands for an unknown value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A file read as `chunks` half-second buffers; one buffer is reused, as the real reader does,
// and each chunk's samples hold its index.
struct FakeFile {
    int chunks = 4;
    std::optional<std::string> failure;  // thrown after the last chunk
    // Counts the deliveries that returned. A chunk whose deliver() throws is not counted, and the
    // atomic lets the count be read whichever thread the reader runs on. It also makes FakeFile,
    // and so Fixture, impossible to copy, which keeps the captured `this` pointers valid.
    std::atomic<int> delivered{0};
    audio::AudioFormat format{};

    // The returned function works on this object, which must outlive it. It notes the format it
    // was asked for, so that a test can compare that with the analyser's own.
    ModernEngine::Context::Reader reader() {
        return [this](const std::filesystem::path&, const audio::AudioFormat& as, const ModernEngine::Context::Deliver& deliver,
                      std::stop_token stop) {
            format = as;
            // Half a second in the requested format: a rate of 16000 gives 8000 frames per chunk,
            // which matches the 0.5 s between the start times passed on below.
            const auto frames = static_cast<std::uint32_t>(as.sampleRate / 2);
            auto buffer = audio::PcmBuffer::make(as, frames);
            for (int i = 0; i < chunks; ++i) {
                // Throws rather than returns, so that a stopped read cannot be mistaken for a file
                // that has come to its end.
                if (stop.stop_requested()) throw Cancelled{};
                buffer->setFrameLength(frames);
                for (std::uint32_t f = 0; f < frames; ++f) buffer->floatChannel(0)[f] = static_cast<float>(i);
                deliver(*buffer, i * 0.5);
                ++delivered;
            }
            if (failure) throw std::runtime_error(*failure);
        };
    }
};

// One transcription with everything it depends on. The defaults describe a two-second file of four
// chunks, and the lambdas read the members when they are called, so a test may change `file` or
// `fileSeconds` after construction.
struct Fixture {
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<ScriptedAnalysis> analysis = std::make_shared<ScriptedAnalysis>(log);
    std::shared_ptr<ScriptedAssets> assets = std::make_shared<ScriptedAssets>(log);
    ProgressRecorder progress{log};
    FakeFile file;
    double fileSeconds = 2;
    ModernEngine::Context context;

    Fixture() {
        context.services = {analysis, assets};
        // A short poll keeps the tests that fetch a model quick.
        context.downloadPoll = 5ms;
        context.read = file.reader();
        context.duration = [this](const std::filesystem::path&) { return fileSeconds; };
        // Every chunk is recognised as one word, final at once.
        analysis->setUp = [](ScriptedAnalyzer& a) {
            // Chunk 3, starting at 1.5, gives " word3." from 1.6 to 1.9 inside a result from 1.5
            // to 2.0. The leading space belongs to the recognised text and is gone from the
            // segment; the full stop makes each word a sentence of its own.
            a.onInput = [](ScriptedAnalyzer& self, const speech::AnalyzerInput& in, std::size_t i) {
                const double start = in.startTime.value_or(0);
                self.module().deliver(result({{" word" + std::to_string(i) + ".", start + 0.1, start + 0.4}}, start,
                                             start + 0.5));
            };
        };
    }
    // Speaker and language are fixed here; a test that needs others calls transcribeFile itself.
    std::vector<Segment> run(std::stop_token stop = {}) {
        return ModernEngine::transcribeFile("/nowhere/file.wav", "en-US", Speaker::others, progress.fn(), stop,
                                            context);
    }
};

// Runs `f` and hands back a copy of the E it threw, so that the caller can look at it after the
// catch. A different std::exception is recorded as a failure and rethrown. When nothing is thrown
// there is no E to return, so the helper throws too, which ends the test instead of letting it go
// on with a made-up error.
template <class E, class F>
E errorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("nothing thrown");
}

}  // namespace

// A run counts as timed when both its start and its end are finite. Timed runs open a word, and
// untimed ones add their text to the word before them without moving its times.
TEST(ModernEngineWords, TimedRunsBecomeWordsAndUntimedRunsJoinThem) {
    struct Case {
        const char* name;
        speech::TranscriptionResult in;
        std::vector<TimedWord> expected;
    };
    // In the second case "Um" and " " have no word to join, so they open one at 1.5 that also ends
    // there; "so" then starts its own word, and the comma joins it. With nothing timed, the
    // sentences share the result's span by length: "One." has 4 of 15 characters, so of the 10
    // seconds from 10 to 20 it takes 4 * 10 / 15, about 2.67, and the next sentence starts at
    // 12.67. An unknown start becomes 0, and an unknown end falls back to the start.
    const Case cases[] = {
        {"all timed", result({{"Hello", 0, 0.4}, {" world.", 0.5, 0.9}}, 0, 1),
         {{"Hello", 0, 0.4}, {" world.", 0.5, 0.9}}},
        {"untimed first runs open a word at the result's start",
         result({{"Um", kNaN, 0}, {" ", kNaN, 0}, {"so", 2, 2.3}, {",", kNaN, 0}}, 1.5, 3),
         {{"Um ", 1.5, 1.5}, {"so,", 2, 2.3}}},
        {"a run with an infinite end is untimed", result({{"A", 1, 2}, {" b", 2, kInf}}, 1, 3), {{"A b", 1, 2}}},
        {"nothing timed: spread by sentence", result({{"One.", kNaN, 0}, {" Two three.", kNaN, 0}}, 10, 20),
         {{"One.", 10, 10 + 4 * 10.0 / 15}, {" Two three.", 10 + 4 * 10.0 / 15, 20}}},
        {"nothing timed, unknown start and end", result({{"Yes.", kNaN, 0}}, kNaN, kNaN), {{"Yes.", 0, 0}}},
        {"nothing timed, unknown end", result({{"Yes.", kNaN, 0}}, 4, kInf), {{"Yes.", 4, 4}}},
        {"empty", result({}, 0, 1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ModernEngine::words(c.in);
        // Stops here on a wrong count, since the loop below indexes both lists by the same number.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.expected[i].text);
            // The spread times come from a division, so they are compared with a tolerance rather
            // than bit for bit.
            EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-9);
            EXPECT_NEAR(got[i].end, c.expected[i].end, 1e-9);
        }
    }
}

TEST(ModernEngineFile, FeedsCopiesWithStartTimesAndSegmentsTheCollectedWords) {
    Fixture f;
    const auto segments = f.run();

    ASSERT_EQ(segments.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(segments[i].text, "word" + std::to_string(i) + ".");
        // Word times stay on the file's clock: the last word starts at 3 * 0.5 + 0.1 = 1.6.
        EXPECT_NEAR(segments[i].start, i * 0.5 + 0.1, 1e-9);
        EXPECT_EQ(segments[i].speaker, Speaker::others);
    }
    // The analyser got independent copies in its own format, with their start times.
    auto analyzer = f.analysis->lastAnalyzer();
    EXPECT_EQ(f.file.format, *f.analysis->format);
    const auto buffers = analyzer->buffers();
    const auto starts = analyzer->startTimes();
    ASSERT_EQ(buffers.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(starts[i], i * 0.5);
        EXPECT_EQ(buffers[i]->format(), *f.analysis->format);
        // The reader refills a single buffer. Had the analyser been given that buffer itself,
        // every entry would now hold the last chunk's 3.
        EXPECT_EQ(buffers[i]->floatChannel(0)[0], static_cast<float>(i));
    }
    // A file needs no interim text, so volatile results are off. The time ranges must be on,
    // because they give words() its timed runs.
    EXPECT_FALSE(f.analysis->lastTranscriber()->options().volatileResults);
    EXPECT_TRUE(f.analysis->lastTranscriber()->options().audioTimeRange);
    EXPECT_FALSE(analyzer->cancelled());
}

// Checks the order a progress display relies on: download lines, then "Transcribing…" from 0, then
// a single closing "Finished" at 1.
TEST(ModernEngineFile, ReportsTranscribingFromZeroBeforeTheAnalyserStartsAndFinishedLast) {
    Fixture f;
    f.assets->assetStatus = speech::AssetStatus::supported;  // a model to fetch first
    f.run();
    const auto reports = f.progress.reports();
    // At least one download line, one "Transcribing…" and the closing "Finished".
    ASSERT_GE(reports.size(), 3u);
    const std::string download = ModernEngine::downloadStatus(Locales::displayNameOrID("en-US"));
    EXPECT_EQ(reports.front(), std::make_pair(0.0, download));
    EXPECT_EQ(reports.back(), std::make_pair(1.0, std::string("Finished")));
    // The download lines all come before the first "Transcribing…", which is at 0.
    std::size_t first = 0;
    while (first < reports.size() && reports[first].second == download) ++first;
    ASSERT_LT(first, reports.size());
    EXPECT_EQ(reports[first], std::make_pair(0.0, std::string("Transcribing…")));
    // Leaves out the last report, which was checked above as "Finished". Writing the bound as i +
    // 1 avoids subtracting from an unsigned size.
    for (std::size_t i = first; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, "Transcribing…");
        EXPECT_LE(reports[i].first, 1.0);
    }
    // The recorder and the analyser write to the same log, so their positions in it show which
    // came first.
    EXPECT_LT(f.log->indexOf("progress 0.00 Transcribing…"), f.log->indexOf("start"));
}

// The result ends at 0.2 s. Divided by at least one second that is 0.2; divided by the real 0.2 s
// it would already be 1, and by 0 it would be infinite. NaN has its own case because its
// comparisons are false, so a clamp with its operands in the wrong order would let it through.
TEST(ModernEngineFile, FractionsAreTakenAgainstAtLeastOneSecond) {
    for (double seconds : {0.0, 0.2, kNaN}) {
        SCOPED_TRACE(seconds);
        Fixture f;
        f.fileSeconds = seconds;
        f.file.chunks = 1;
        f.analysis->setUp = [](ScriptedAnalyzer& a) {
            a.onInput = [](ScriptedAnalyzer& self, const speech::AnalyzerInput&, std::size_t) {
                self.module().deliver(result({{"Hi.", 0, 0.2}}, 0, 0.2));
            };
        };
        f.run();
        const auto reports = f.progress.reports();
        // The start at 0, the one result, and "Finished"; the value under test is the middle one.
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_NEAR(reports[1].first, 0.2, 1e-9);
    }
}

// Both failures are found before any audio is read, so a user does not wait through a file that
// could not be transcribed.
TEST(ModernEngineFile, FailsBeforeReadingForAnUnknownLanguageOrMissingFormat) {
    {
        Fixture f;
        const auto e = errorOf<EngineError>([&] {
            // Called directly because run() fixes the language to en-US. The scripted services
            // offer en-US and de-DE, so xx-YY is unknown to them.
            ModernEngine::transcribeFile("/x.wav", "xx-YY", std::nullopt, f.progress.fn(), {}, f.context);
        });
        EXPECT_EQ(e.kind(), EngineError::Kind::languageNotSupported);
        EXPECT_EQ(f.file.delivered, 0);
    }
    {
        Fixture f;
        f.analysis->format.reset();
        const auto e = errorOf<EngineError>([&] { f.run(); });
        EXPECT_EQ(std::string(e.what()), "Transcription failed: no audio format for this language");
        // The format is asked for before an analyser is made, so there is none to cancel and no
        // progress has been reported.
        EXPECT_EQ(f.analysis->lastAnalyzer(), nullptr);
        EXPECT_EQ(f.file.delivered, 0);
        EXPECT_TRUE(f.progress.reports().empty());
    }
}

// Once there is an analyser, an error has to leave it cancelled, unless it was already finalising
// when the result stream broke. The whole message is compared, so a prefix such as "Transcription
// failed: " would show up here.
TEST(ModernEngineFile, FailuresAfterTheStartCancelTheAnalyserAndPassTheErrorOnUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> script;
        std::string error;
        bool cancelled;
    };
    const Case cases[] = {
        {"start fails", [](Fixture& f) {
             // The fixture's script is copied first and called from the new one, so chunks are
             // still recognised and the added fault is the sole difference. Calling
             // f.analysis->setUp from inside the new function would call itself without end.
             auto previous = f.analysis->setUp;
             f.analysis->setUp = [previous](ScriptedAnalyzer& a) {
                 previous(a);
                 a.startFailure = "the analyser would not start";
             };
         },
         "the analyser would not start", true},
        {"reading fails", [](Fixture& f) { f.file.failure = "unreadable"; }, "unreadable", true},
        {"finalising fails", [](Fixture& f) {
             auto previous = f.analysis->setUp;
             f.analysis->setUp = [previous](ScriptedAnalyzer& a) {
                 previous(a);
                 a.finalizeMode = ScriptedAnalyzer::Finalize::fails;
             };
         },
         "the analyser could not finish", true},
        {"results fail while finalising", [](Fixture& f) {
             auto previous = f.analysis->setUp;
             f.analysis->setUp = [previous](ScriptedAnalyzer& a) {
                 previous(a);
                 a.onFinalize = [](ScriptedTranscriber& t) { t.fail("results broke"); };
             };
         },
         "results broke", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.script(f);
        const auto e = errorOf<std::runtime_error>([&] { f.run(); });
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_EQ(f.analysis->lastAnalyzer()->cancelled(), c.cancelled);
        // A failed run must not tell the user that it is done.
        for (const auto& r : f.progress.reports()) EXPECT_NE(r.second, "Finished");
    }
}

// The failure has to reach a reader that is waiting for recognition to catch up. With a look-ahead
// of 0.1 s the chunk at 0.5 is already too far ahead, and since nothing is recognised, later
// chunks would wait out their steps as well.
TEST(ModernEngineFile, AFailedCollectorStopsTheReaderAtOnce) {
    Fixture f;
    f.file.chunks = 10000;  // over an hour of audio
    f.context.lookAhead = 0.1;
    f.context.throttleStep = 1s;  // a throttled reader would take hours
    f.analysis->setUp = [](ScriptedAnalyzer& a) {
        a.onInput = [](ScriptedAnalyzer& self, const speech::AnalyzerInput&, std::size_t i) {
            // The second input breaks the result stream; the first is taken in silence.
            if (i == 1) self.module().fail("results broke");
        };
    };
    const auto begun = std::chrono::steady_clock::now();
    const auto e = errorOf<std::runtime_error>([&] { f.run(); });
    EXPECT_EQ(std::string(e.what()), "results broke");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    // Leaves room for a few chunks handed over before the failure is noticed, out of 10000.
    EXPECT_LT(f.file.delivered, 10);
    EXPECT_TRUE(f.analysis->lastAnalyzer()->cancelled());
}

// The chunks at 0 and 0.5 pass, and the one at 1.0 has to wait. The stop arrives after 100 ms,
// inside a step of 10 s, so finishing within 3 s means that the wait itself is interrupted and not
// merely checked between steps.
TEST(ModernEngineFile, CancellingStopsTheReadingAndTheAnalyser) {
    Fixture f;
    f.file.chunks = 100000;
    f.context.lookAhead = 0.5;  // the reader waits on the stalled analyser...
    f.context.throttleStep = 10s;
    f.analysis->setUp = {};  // ...which recognises nothing
    // Declared before the thread that uses it: the jthread joins in its destructor, which runs
    // before the stop source is destroyed.
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_THROW(f.run(stop.get_token()), Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_TRUE(f.analysis->lastAnalyzer()->cancelled());
}

// A buffer waits while its start is more than lookAhead past the recognised position, for at most
// throttleWaits steps of throttleStep each.
TEST(ModernEngineFile, ThrottleHoldsTheReaderOnlyBeyondTheLookAhead) {
    {
        SCOPED_TRACE("a buffer exactly at the limit does not wait");
        Fixture f;
        f.analysis->setUp = {};  // recognition stays at 0
        f.file.chunks = 3;       // starts 0, 0.5, 1.0
        f.context.lookAhead = 1.0;
        f.context.throttleStep = 5s;
        // One needless wait would cost 5 s and break the limit of 2 s. The last start, 1.0, is
        // exactly 1.0 ahead of 0, which still passes.
        f.context.throttleWaits = 1;
        const auto begun = std::chrono::steady_clock::now();
        f.run();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    }
    {
        SCOPED_TRACE("beyond it the reader waits its steps, then goes on");
        Fixture f;
        f.analysis->setUp = {};
        f.file.chunks = 5;  // 1.5 and 2.0 lie beyond
        f.context.lookAhead = 1.0;
        f.context.throttleStep = 40ms;
        f.context.throttleWaits = 3;
        const auto begun = std::chrono::steady_clock::now();
        f.run();
        // Two late buffers, three steps each, 40 ms a step: at least 240 ms. All five chunks are
        // still delivered, so a silent analyser slows the reading but does not block it.
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 2 * 3 * 40ms);
        EXPECT_EQ(f.file.delivered, 5);
    }
    {
        SCOPED_TRACE("recognition catching up through the volatile range releases it early");
        Fixture f;
        f.analysis->setUp = [](ScriptedAnalyzer& a) {
            a.onInput = [](ScriptedAnalyzer& self, const speech::AnalyzerInput& in, std::size_t) {
                // The range's start is taken as the position recognised so far, so its infinite
                // end does no harm. Each input moves the position to its own start, which leaves
                // the next chunk 0.5 ahead, within the limit of 1.0.
                self.raiseVolatileRange({in.startTime.value_or(0), kInf});
                // Were NaN stored as the position, the catching up just reported would be lost and
                // the comparison with the look-ahead would be meaningless.
                self.raiseVolatileRange({kNaN, kNaN});  // ignored
            };
        };
        f.file.chunks = 40;
        f.context.lookAhead = 1.0;
        f.context.throttleStep = 5s;
        const auto begun = std::chrono::steady_clock::now();
        f.run();
        // Shorter than one throttle step, so a single wait that was not cut short would fail the
        // test.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
        EXPECT_EQ(f.file.delivered, 40);
    }
}

// Silence is a valid outcome: an empty list and a normal "Finished", not an error.
TEST(ModernEngineFile, NothingRecognisedGivesNoSegmentsAndFinishes) {
    Fixture f;
    f.analysis->setUp = {};
    EXPECT_TRUE(f.run().empty());
    EXPECT_EQ(f.progress.reports().back(), std::make_pair(1.0, std::string("Finished")));
}

TEST(ModernEngineFile, ReadsARealFileInTheAnalysersFormat) {
    test::TempDir dir;
    const auto path = dir / "tone.wav";
    test::writeWav(path, 44100, 2, 44100 * 3, test::sine(440, 44100));
    Fixture f;
    f.context = ModernEngine::Context{};  // the system's reader and duration
    // Replacing the context also dropped the scripted services, so they are put back; the
    // analyser's script lives in `analysis` and is unaffected.
    f.context.services = {f.analysis, f.assets};
    const auto segments = ModernEngine::transcribeFile(path, "en-US", std::nullopt, f.progress.fn(), {}, f.context);
    const auto buffers = f.analysis->lastAnalyzer()->buffers();
    ASSERT_FALSE(buffers.empty());
    double seconds = 0;
    for (const auto& b : buffers) {
        EXPECT_EQ(b->format(), *f.analysis->format);
        seconds += b->seconds();
    }
    // Conversion can shift the length by a few frames, so the sum is compared within 0.05 s.
    EXPECT_NEAR(seconds, 3.0, 0.05);
    // The fixture's script still answers each buffer with one word, and each word becomes a
    // segment.
    EXPECT_EQ(segments.size(), buffers.size());
    EXPECT_EQ(f.progress.reports().back(), std::make_pair(1.0, std::string("Finished")));
}

// With the analysis switched off the language list is empty too, though the double still has its
// languages, so a caller can rely on the list alone.
TEST(ModernEngineAvailability, FollowsTheInstalledServices) {
    Fixture f;
    EXPECT_EQ(ModernEngine::supportedLocaleIDs(f.context), (std::vector<std::string>{"en-US", "de-DE"}));
    f.analysis->isAvailable = false;
    EXPECT_FALSE(ModernEngine::available(f.context));
    EXPECT_TRUE(ModernEngine::supportedLocaleIDs(f.context).empty());
    // With nothing installed, Linux has no analyser.
    EXPECT_FALSE(ModernEngine::available());
    EXPECT_TRUE(ModernEngine::supportedLocaleIDs().empty());
}
