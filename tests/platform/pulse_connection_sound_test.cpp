// The connection's loop against the private sound server: with a wake interval it lets the
// server's messages gather and wakes for them together, loses nothing of what a stream
// records, and never holds back a caller that waits for an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "platform/loop_timer.h"
#include "platform/microphone_tap.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_record_stream.h"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace sound = test::sound;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The first channel of what a stream or a tap handed over.
struct Received {
    std::mutex lock;
    std::vector<float> samples;
    std::size_t buffers = 0;
    void operator()(const PcmBuffer& b, Clock::time_point) {
        std::lock_guard guard(lock);
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
        ++buffers;
    }
    double heard(double rate = 48000) {
        std::lock_guard guard(lock);
        return double(samples.size()) / rate;
    }
    // The strongest level of `hz` over windows of a tenth of a second.
    double toneLevel(double hz, double rate = 48000) {
        std::lock_guard guard(lock);
        const auto window = static_cast<std::size_t>(rate / 10);
        double best = 0;
        for (std::size_t at = 0; at + window <= samples.size(); at += window / 2) {
            double re = 0, im = 0;
            for (std::size_t i = 0; i < window; ++i) {
                re += samples[at + i] * std::cos(2 * M_PI * hz * double(i) / rate);
                im += samples[at + i] * std::sin(2 * M_PI * hz * double(i) / rate);
            }
            best = std::max(best, 2 * std::sqrt(re * re + im * im) / double(window));
        }
        return best;
    }
};

class PulseConnectionSound : public ::testing::Test {
protected:
    void SetUp() override { test::useTestSoundServer(); }
    void TearDown() override { test::restoreDefaults(); }
};

// The room's sink runs at 20 ms, so the microphone posts a block every few milliseconds: woken
// for each, the loop wakes tens of times a second; with an interval, about once per interval.
// Either way, once drained the stream has handed over everything up to then.
TEST_F(PulseConnectionSound, TheLoopWakesOncePerIntervalAndTheStreamLosesNothing) {
    test::RunningSinks running({sound::room});
    struct Case {
        std::chrono::milliseconds interval;
        bool gathered;
    };
    for (const Case& c : {Case{0ms, false}, Case{500ms, true}}) {
        SCOPED_TRACE(c.interval.count());
        PulseConnection connection("Quillora test");
        connection.setWakeInterval(c.interval);
        Received received;
        std::unique_ptr<PulseRecordStream> stream;
        Clock::time_point began;
        {
            PulseConnection::Lock lock(connection);
            stream = std::make_unique<PulseRecordStream>(
                connection, "Test", sound::microphone, AudioFormat{SampleKind::float32, 48000, 2, false},
                PA_STREAM_NOFLAGS, PulseRecordStream::Callbacks{std::ref(received), {}, {}}, true);
            began = Clock::now();
        }
        ASSERT_TRUE(test::eventually([&] { return received.heard() >= 0.2; }, 10s));
        const auto from = Clock::now();
        const std::uint64_t wokeBefore = connection.wakeUps();
        ASSERT_TRUE(test::eventually([&] { return received.heard() >= 2.2; }, 15s));
        const double span = seconds(Clock::now() - from);
        const double wakeUps = double(connection.wakeUps() - wokeBefore);
        if (c.gathered)
            EXPECT_LE(wakeUps, span / 0.5 + 3) << "over " << span << " s";
        else
            EXPECT_GE(wakeUps, span * 5) << "over " << span << " s: the fixture's source posts too seldom to tell";
        {
            PulseConnection::Lock lock(connection);
            stream->drain();
            const double held = seconds(Clock::now() - began);
            // Everything up to the drain, less the device's small latency.
            EXPECT_GT(received.heard(), held - 0.1) << "held " << held;
            stream.reset();
        }
    }
}

// While the loop lets the server's messages gather, one wake-up brings an interval's fragments at
// once. Judged fragment by fragment the first looks most of an interval late, so every wake-up
// held the sound back (copied) until the last fragment and asked the server for a reading of the
// clock; judged as a whole it is in step, and readings are the library's own. (Sound that flows
// at a full second's gathering outgrows what the server hands over in one go: not judged here.)
TEST_F(PulseConnectionSound, AWakeUpsFragmentsAreJudgedAsOne) {
    struct Case {
        std::chrono::milliseconds interval;
        bool flowing;  // the room plays; else the microphone hears an idle room
    };
    for (const Case& c : {Case{1000ms, false}, Case{500ms, false}, Case{500ms, true}}) {
        SCOPED_TRACE(std::to_string(c.interval.count()) + (c.flowing ? " ms, flowing" : " ms, idle"));
        std::optional<test::RunningSinks> running;
        if (c.flowing) running.emplace(std::vector<std::string>{sound::room});
        const auto interval = c.interval;
        PulseConnection connection("Quillora test");
        connection.setWakeInterval(interval);
        Received received;
        std::unique_ptr<PulseRecordStream> stream;
        {
            PulseConnection::Lock lock(connection);
            stream = std::make_unique<PulseRecordStream>(
                connection, "Test", sound::microphone, AudioFormat{SampleKind::float32, 48000, 2, false},
                PA_STREAM_NOFLAGS, PulseRecordStream::Callbacks{std::ref(received), {}, {}}, true);
        }
        ASSERT_TRUE(test::eventually([&] { return received.heard() >= 0.6; }, 10s));
        std::uint64_t asked = 0;
        {
            PulseConnection::Lock lock(connection);
            asked = stream->timingRequests();
        }
        // Eight wake-ups' sound.
        const double from = received.heard();
        const double span = 8 * std::chrono::duration<double>(interval).count();
        ASSERT_TRUE(test::eventually([&] { return received.heard() >= from + span; }, 40s));
        PulseConnection::Lock lock(connection);
        const std::uint64_t readings = stream->timingRequests() - asked;
        // A wake-up that catches the fragments just as one more comes may ask once or twice.
        EXPECT_LE(readings, 2u) << readings << " readings asked over " << span << " s of sound";
        stream.reset();
    }
}

// Whatever the interval, an answer waited for comes at once, not when the loop would next wake
// by itself or when the wait runs out of its time (4 s for these calls).
TEST_F(PulseConnectionSound, ACallerWaitingForAnAnswerIsNotHeldBack) {
    PulseConnection connection("Quillora test");
    connection.setWakeInterval(std::chrono::minutes(1));
    PulseConnection::Lock lock(connection);
    const auto quick = [](auto call) {
        const auto asked = Clock::now();
        const bool ok = call();
        return ok && seconds(Clock::now() - asked) < 3;
    };
    Received received;
    std::unique_ptr<PulseRecordStream> stream;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(quick([&] { return !connection.serverInfo().defaultSource.empty(); }));
    EXPECT_TRUE(quick([&] {
        stream = std::make_unique<PulseRecordStream>(connection, "Test", sound::microphone,
                                                     AudioFormat{SampleKind::float32, 48000, 2, false}, PA_STREAM_NOFLAGS,
                                                     PulseRecordStream::Callbacks{std::ref(received), {}, {}}, true);
        return stream->running();
    }));
    EXPECT_TRUE(quick([&] { return stream->cork(true); }));
    EXPECT_TRUE(quick([&] { return stream->cork(false); }));
    EXPECT_TRUE(quick([&] { return !connection.serverInfo().defaultSink.empty(); }));
    stream.reset();
}

// A timer that falls due while the loop lets the server's messages gather runs at the next
// wake-up instead of waking the loop by itself (the library's own timing updates would wake it
// between two fragments); while hurried, the loop runs it on time.
TEST_F(PulseConnectionSound, TimersWaitForTheLoopsWakeUpUnlessHurried) {
    for (const bool hurried : {false, true}) {
        SCOPED_TRACE(hurried ? "hurried" : "holding");
        PulseConnection connection("Quillora test");
        connection.setWakeInterval(1000ms);
        connection.hurry(hurried);
        std::atomic<int> fired{0};
        LoopTimer timer;
        std::function<void()> again = [&] {
            ++fired;
            timer.start(connection.api(), 50ms, again);  // on the loop, the lock held
        };
        std::uint64_t wokeBefore = 0;
        Clock::time_point from;
        {
            PulseConnection::Lock lock(connection);
            wokeBefore = connection.wakeUps();
            from = Clock::now();
            timer.start(connection.api(), 50ms, again);
        }
        const int wanted = hurried ? 20 : 4;
        const bool reached = test::eventually([&] { return fired.load() >= wanted; }, 30s);
        PulseConnection::Lock lock(connection);
        const double span = seconds(Clock::now() - from);
        const double wakeUps = double(connection.wakeUps() - wokeBefore);
        timer.cancel();
        ASSERT_TRUE(reached) << fired.load() << " in " << span << " s";
        if (hurried)
            EXPECT_LT(span, wanted * 0.5) << "held back like the loop that is not hurried";
        else
            EXPECT_LE(wakeUps, span / 1.0 + 2) << fired.load() << " timers over " << span << " s";
    }
}

// A tap told to hand its sound over seldom still hands over, at its stop, all it heard before.
TEST_F(PulseConnectionSound, AStopHandsOverWhatTheLoopLetGather) {
    const fs::path tone = fs::temp_directory_path() / ("quillora-gather-" + std::to_string(std::random_device{}()) + ".wav");
    ASSERT_TRUE(test::makeTone(tone, 1000, 0.6));
    test::RunningSinks running({sound::room});  // the microphone delivers all the time
    MicrophoneTap tap;
    tap.setDeliveryInterval(std::chrono::minutes(1));
    Received received;
    tap.start(std::ref(received), [] {});
    ASSERT_EQ(test::playFile(tone, sound::room), 0);  // returns once played
    tap.stop();
    EXPECT_GT(received.toneLevel(1000), 0.25) << "the tone played before the stop is in what was handed over";
    fs::remove(tone);
}

}  // namespace
}  // namespace quillora::audio
