/*
 * Runs the tap against a test sound server and judges by tone what it recorded: 440 Hz is played
 * where the tap should hear it, 1000 Hz where it should not. The tap hands each buffer to
 * Capture's function, which stores samples, sizes, formats and times under a mutex, while the test
 * plays sound, moves the default sink or stops the server and polls with eventually(). Most of the
 * judging comes after stop(), when the capture no longer grows. These changes affect the whole
 * server, so the fixture restores the defaults around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "platform/monitor_tap.h"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::toneLevel;
using test::eventually;
namespace sound = test::sound;

// What the tap delivered: both channels, the buffers' sizes and formats, when they sounded.
struct Capture {
    // Guards the vectors below. It is not recursive, so code that holds it must not call count(),
    // frames() or windowsWith(), which take it themselves.
    std::mutex lock;
    std::vector<float> left, right;
    std::vector<std::uint32_t> sizes;
    std::vector<AudioFormat> formats;
    std::vector<MonitorTap::Clock::time_point> arrivals;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};

    // The returned function keeps a pointer to this Capture, so the tap has to be stopped before
    // the Capture goes away.
    MonitorTap::BufferFn fn() {
        return [this](const PcmBuffer& b, MonitorTap::Clock::time_point began) {
            // Counted before the lock is taken; the test sets stopped only once stop() has
            // returned, so a count above zero means a late delivery.
            if (stopped) ++afterStop;
            std::lock_guard guard(lock);
            left.insert(left.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
            if (b.format().channels > 1) right.insert(right.end(), b.floatChannel(1), b.floatChannel(1) + b.frameLength());
            sizes.push_back(b.frameLength());
            formats.push_back(b.format());
            arrivals.push_back(began);
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return sizes.size();
    }
    std::size_t frames() {
        std::lock_guard guard(lock);
        return left.size();
    }
    // How many 0.1 s windows from frame `from` on carry `hz` at `level` or more.
    int windowsWith(double hz, double level, std::size_t from = 0) {
        std::lock_guard guard(lock);
        int n = 0;
        // At 48 kHz, 4800 frames are 0.1 s, and a rest shorter than that is ignored. A tone of 1 s
        // covers ten windows at best and nine whole ones when it starts inside a window, so the
        // tests ask for 8.
        for (std::size_t at = from; at + 4800 <= left.size(); at += 4800) n += toneLevel(left.data() + at, 4800, hz) >= level;
        return n;
    }
};

class MonitorTapSound : public ::testing::Test {
protected:
    // Restoring here as well as in TearDown() keeps a default sink left by an interrupted run from
    // deciding what the tap connects to.
    void SetUp() override {
        test::useTestSoundServer();
        test::restoreDefaults();
    }
    void TearDown() override {
        test::restoreDefaults();
        for (const auto& f : files_) fs::remove(f);
    }
    fs::path tone(double hz, double seconds) {
        // The random number keeps test processes running side by side from writing the same file.
        const fs::path file =
            fs::temp_directory_path() / ("quillora-monitor-" + std::to_string(std::random_device{}()) + ".wav");
        EXPECT_TRUE(test::makeTone(file, hz, seconds));
        files_.push_back(file);
        return file;
    }

private:
    std::vector<fs::path> files_;
};

TEST_F(MonitorTapSound, RecordsTheOutputAndNotTheRoom) {
    MonitorTap tap;
    Capture capture;
    tap.start(capture.fn());
    EXPECT_EQ(tap.sinkName(), sound::output);
    // Runs beside the 440 Hz tone and is longer (1.5 s against 1 s), so the room is sounding while
    // the output's tone is recorded.
    test::Child room({"paplay", "--device=" + sound::room, tone(1000, 1.5).string()});
    ASSERT_EQ(test::playFile(tone(440, 1), sound::output), 0);
    room.wait();
    ASSERT_TRUE(eventually([&] { return capture.count() >= 24; }, 3s));
    tap.stop();
    capture.stopped = true;
    EXPECT_EQ(tap.sinkName(), "");
    // Gives a buffer still on its way time to arrive and be counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capture.afterStop.load(), 0) << "a buffer after stop()";

    EXPECT_GE(capture.windowsWith(440, 0.4), 8) << "the output's tone is missing";
    // The limit for an unwanted tone is 0.02, far below the 0.4 asked of a wanted one, so even a
    // faint leak into a single window fails.
    EXPECT_EQ(capture.windowsWith(1000, 0.02), 0) << "the room reached this computer's sound";
    std::lock_guard guard(capture.lock);
    for (std::size_t i = 0; i < capture.sizes.size(); ++i) {
        EXPECT_EQ(capture.formats[i], MonitorTap::format());
        // The last buffer is exempt from the size check, as the recording may end part-way through
        // it.
        if (i + 1 < capture.sizes.size()) {
            EXPECT_EQ(capture.sizes[i], MonitorTap::framesPerBuffer);
        }
    }
    // The right channel is filled only from buffers with more than one channel, so equal lengths
    // show that no mono buffer slipped in.
    ASSERT_EQ(capture.left.size(), capture.right.size());
}

TEST_F(MonitorTapSound, FollowsTheDefaultOutput) {
    test::RunningSinks running({sound::output, sound::otherOutput});
    MonitorTap tap;
    Capture capture;
    tap.start(capture.fn());
    ASSERT_TRUE(eventually([&] { return capture.count() >= 2; }, 2s));
    ASSERT_TRUE(test::setDefaultSink(sound::otherOutput));
    ASSERT_TRUE(eventually([&] { return tap.sinkName() == sound::otherOutput; }, 3s)) << tap.sinkName();
    EXPECT_EQ(tap.connections(), 2);
    // Both tones start after this point, and the windows are counted from this frame on, so what
    // was recorded before the switch has no say.
    const std::size_t switched = capture.frames();
    // The old output sounds at the same time as the new one: the tap must have left it, not merely
    // added a second source.
    test::Child old({"paplay", "--device=" + sound::output, tone(1000, 1).string()});
    ASSERT_EQ(test::playFile(tone(440, 1), sound::otherOutput), 0);
    old.wait();
    std::this_thread::sleep_for(200ms);
    tap.stop();
    EXPECT_GE(capture.windowsWith(440, 0.4, switched), 8) << "the new output is not recorded";
    EXPECT_EQ(capture.windowsWith(1000, 0.02, switched), 0) << "the old output is still recorded";
}

TEST_F(MonitorTapSound, AnUnpluggedOutputNeverLeadsToTheMicrophone) {
    test::RunningSinks running({sound::output, sound::room});
    const int module = test::loadModule("module-null-sink sink_name=quillora_headset rate=48000");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(test::setDefaultSink("quillora_headset"));
    MonitorTap tap;
    Capture capture;
    tap.start(capture.fn());
    EXPECT_EQ(tap.sinkName(), "quillora_headset");
    // The room goes on sounding (into the microphone) while the headset goes away.
    test::Child room({"paplay", "--device=" + sound::room, tone(1000, 3).string()});
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(test::unloadModule(module));
    ASSERT_EQ(test::defaultSink(), sound::output) << "the server fell back elsewhere";
    ASSERT_TRUE(eventually([&] { return tap.sinkName() == sound::output; }, 10s)) << tap.sinkName();
    // The stream's end and the new default may each ask for a reconnect; either way it moved on.
    EXPECT_GE(tap.connections(), 2);
    // The tone is played once the new stream delivers (on a busy machine it may run late).
    const std::size_t before = capture.count();
    ASSERT_TRUE(eventually([&] { return capture.count() >= before + 3; }, 10s)) << "nothing came from the new output";
    ASSERT_EQ(test::playFile(tone(440, 1), sound::output), 0);
    // The tap keeps recording until the room's player has ended, so a late move to the microphone
    // would still be heard.
    room.wait();
    tap.stop();
    // Counted from the first frame, which includes the moments around the unplugging.
    EXPECT_EQ(capture.windowsWith(1000, 0.02), 0) << "this computer's sound recorded the microphone";
    EXPECT_GE(capture.windowsWith(440, 0.4), 8) << "the new default output is not recorded";
}

TEST_F(MonitorTapSound, BuffersComeSteadilyAndAGapShowsInTheirTimes) {
    test::RunningSinks running({sound::output});
    MonitorTap tap;
    Capture capture;
    tap.start(capture.fn());
    // From when the stream runs: how long connecting takes is the busy machine's, not the tap's.
    const auto streaming = MonitorTap::Clock::now();
    ASSERT_TRUE(eventually([&] { return capture.count() >= 12; }, 10s));
    {
        // Held in this block only: the polling further down calls count(), which would deadlock on
        // the same mutex.
        std::lock_guard guard(capture.lock);
        // Only lateness fails; a first buffer that began before start() returned gives a negative
        // difference and passes.
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(capture.arrivals.front() - streaming).count(), 200);
    }
    // A suspended output delivers nothing at all.
    ASSERT_EQ(test::shell("pactl suspend-sink " + sound::output + " 1"), 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(test::shell("pactl suspend-sink " + sound::output + " 0"), 0);
    // Taken after the sink resumes, so the six buffers awaited next put sound on the far side of
    // the gap.
    const std::size_t resumed = capture.count();
    ASSERT_TRUE(eventually([&] { return capture.count() >= resumed + 6; }, 10s));
    tap.stop();

    std::lock_guard guard(capture.lock);
    double longest = 0;
    int steady = 0;
    for (std::size_t i = 1; i < capture.arrivals.size(); ++i) {
        const double step = std::chrono::duration<double>(capture.arrivals[i] - capture.arrivals[i - 1]).count();
        longest = std::max(longest, step);
        steady += step < 0.2;
    }
    EXPECT_GT(longest, 0.8) << "the suspension left no gap";
    // n arrivals have n - 1 steps, so up to three may reach 0.2 s, the suspension being one. With
    // 20 arrivals, 16 of the 19 steps must be shorter.
    EXPECT_GE(steady, int(capture.arrivals.size()) - 4) << "buffers came in bursts";
}

TEST_F(MonitorTapSound, AfterTheSoundServerWentAwayTheTapComesBackByItself) {
    test::RunningSinks running({sound::output});
    MonitorTap tap;
    Capture capture;
    tap.start(capture.fn());
    ASSERT_TRUE(eventually([&] { return capture.count() >= 3; }, 3s));
    EXPECT_EQ(tap.trouble(), "");
    ASSERT_TRUE(test::stopTestSoundServer());
    EXPECT_TRUE(eventually([&] { return !tap.trouble().empty(); }, 5s));
    EXPECT_EQ(tap.trouble(), "This computer's sound could not be recorded (the sound server is not answering).");
    // Read once the trouble is reported, so the wait after the restart needs more than three
    // further buffers.
    const std::size_t away = capture.count();
    ASSERT_TRUE(test::restartTestSoundServer());
    test::RunningSinks again({sound::output});
    EXPECT_TRUE(eventually([&] { return capture.count() > away + 3; }, 5s)) << "no sound after the server came back";
    EXPECT_TRUE(eventually([&] { return tap.trouble().empty(); }, 5s));
    EXPECT_EQ(tap.sinkName(), sound::output);
    // The first connection and the one after the restart; tries that fail in between must not add
    // to the number.
    EXPECT_EQ(tap.connections(), 2);
    // What is played now is recorded.
    const std::size_t from = capture.frames();
    ASSERT_EQ(test::playFile(tone(440, 1), sound::output), 0);
    tap.stop();
    EXPECT_GE(capture.windowsWith(440, 0.4, from), 8);
}

TEST_F(MonitorTapSound, NoSoundServerFailsTheStartAndTheTapStillGoes) {
    // Copied into a string because setenv() may invalidate the text that getenv() points to.
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/quillora/native", 1);
    {
        // The inner scope destroys the tap while the server is still unreachable, so its
        // destructor is tested after a failed start too.
        MonitorTap tap;
        EXPECT_THROW(tap.start([](const PcmBuffer&, MonitorTap::Clock::time_point) {}), MediaError);
        EXPECT_EQ(tap.connections(), 0);
    }
    setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillora::audio
