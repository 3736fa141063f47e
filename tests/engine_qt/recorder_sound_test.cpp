// The recorder against the private sound server: what is played into the sink whose monitor is
// the microphone ends up in the track, at its level, without gaps.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "engine/audio_tools.h"
#include "engine/qt/recorder.h"
#include "engine_qt/support/qt_app.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = RecorderControl::Phase;
using Clock = std::chrono::steady_clock;

class RecorderSound : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestSoundServer();
        test::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        folder = fs::path(dir.path().toStdString()) / "TAKE";
    }

    void TearDown() override { test::restoreDefaults(); }

    fs::path tone(double amplitude, double seconds) {
        const fs::path file = fs::path(dir.path().toStdString()) / "tone.wav";
        EXPECT_TRUE(test::makeTone(file, 440, seconds, amplitude));
        return file;
    }
    bool start(Recorder& recorder, bool meeting = false) {
        std::optional<bool> started;
        recorder.start(folder, "en-US", meeting, [&](bool ok) { started = ok; });
        test::waitUntil([&] { return started.has_value(); }, 30s);
        return started == true;
    }
    std::optional<RecorderResult> stop(Recorder& recorder) {
        std::optional<RecorderResult> result;
        bool stopped = false;
        recorder.stop([&](std::optional<RecorderResult> r) {
            result = std::move(r);
            stopped = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return stopped; }, 60s));
        return result;
    }

    QTemporaryDir dir;
    fs::path folder;
};

class PlainTake : public RecorderSound, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// The default microphone, and a 44.1 kHz stereo one (converted on the way into the track).
INSTANTIATE_TEST_SUITE_P(Microphones, PlainTake,
                         ::testing::Values(std::pair{test::sound::room, test::sound::microphone},
                                           std::pair{test::sound::usbOutput, test::sound::usbMicrophone}));

TEST_P(PlainTake, HoldsWhatTheMicrophoneHeardAtItsLevel) {
    const auto [sink, source] = GetParam();
    ASSERT_TRUE(test::setDefaultSource(source));
    test::RunningSinks running({sink});
    const fs::path file = tone(0.05, 3);
    Recorder recorder;
    std::optional<bool> started;
    recorder.start(folder, "en-US", false, [&](bool ok) { started = ok; });
    ASSERT_TRUE(test::waitUntil([&] { return started.has_value(); }, 20s));
    ASSERT_EQ(started, true) << recorder.error().toStdString();
    const auto t0 = Clock::now();

    // The track file is the record format on disk, readable while recording.
    SF_INFO info{};
    SNDFILE* f = sf_open((folder / "recording.caf").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), SF_FORMAT_CAF | SF_FORMAT_PCM_16);

    // Steady state: the track grows with the clock (nothing dropped on the way).
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 0.3; }, 5s));
    const auto a = Clock::now();
    const double atA = recorder.elapsed();
    test::Child play({"paplay", "--latency-msec=20", "--device=" + sink, file.string()});
    std::vector<float> levels;
    test::waitUntil(
        [&] {
            if (Clock::now() - a > 500ms) levels.push_back(recorder.level());
            return Clock::now() - a > 2s;
        },
        5s);
    const double grew = recorder.elapsed() - atA;
    const double wall = std::chrono::duration<double>(Clock::now() - a).count();
    EXPECT_NEAR(grew, wall, 0.2) << "elapsed follows the clock";

    std::optional<RecorderResult> result;
    bool stopped = false;
    recorder.stop([&](std::optional<RecorderResult> r) {
        result = std::move(r);
        stopped = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return stopped; }, 30s));
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->duration, std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);

    // The tone is in the track, without a gap, and the level showed it: 4 × its RMS.
    std::vector<float> samples;
    AudioTools::read(folder / "recording.m4a", AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    std::vector<double> windows;
    for (std::size_t at = 0; at + 2400 <= samples.size(); at += 2400) {
        double sum = 0;
        for (std::size_t i = at; i < at + 2400; ++i) sum += double(samples[i]) * samples[i];
        windows.push_back(std::sqrt(sum / 2400));
    }
    const double loud = *std::max_element(windows.begin(), windows.end());
    EXPECT_GT(loud, 0.03);
    const auto firstLoud = std::find_if(windows.begin(), windows.end(), [&](double w) { return w > loud / 2; });
    const auto quiet = std::count_if(firstLoud, firstLoud + std::min<std::ptrdiff_t>(30, windows.end() - firstLoud),
                                     [&](double w) { return w < loud / 2; });
    EXPECT_EQ(quiet, 0) << "a gap in the first 1.5 s of the tone";
    std::sort(levels.begin(), levels.end());
    ASSERT_FALSE(levels.empty());
    EXPECT_NEAR(levels[levels.size() / 2], 4 * loud, 0.15 * 4 * loud);
    EXPECT_EQ(result->audioFile, "recording.m4a");
    EXPECT_TRUE(result->liveRan);
    EXPECT_NEAR(AudioTools::duration(folder / "recording.m4a"), result->duration, 0.1);
    EXPECT_FALSE(fs::exists(folder / "recording.caf"));
    EXPECT_EQ(recorder.phase(), Phase::Idle);
}

TEST_F(RecorderSound, TheMicrophoneSwitchedOrBecomingAMonitor) {
    test::RunningSinks running({test::sound::room, test::sound::usbOutput});
    Recorder recorder;
    ASSERT_TRUE(start(recorder));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 0.3; }, 5s));

    // Another real microphone: the take goes on, on the new one.
    ASSERT_TRUE(test::setDefaultSource(test::sound::usbMicrophone));
    const double before = recorder.elapsed();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > before + 1.0; }, 5s));
    EXPECT_EQ(recorder.phase(), Phase::Recording);
    EXPECT_EQ(recorder.error(), "");

    // A monitor is no microphone: paused, and resuming fails until a microphone is back.
    ASSERT_TRUE(test::setDefaultSource(test::sound::output + ".monitor"));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == Phase::Paused; }, 5s));
    EXPECT_TRUE(recorder.error().startsWith("The microphone stopped: ")) << recorder.error().toStdString();
    recorder.resume();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.error().startsWith("Recording could not continue: "); }, 5s));
    EXPECT_EQ(recorder.phase(), Phase::Paused);
    const double paused = recorder.elapsed();
    std::this_thread::sleep_for(500ms);
    QCoreApplication::processEvents();
    EXPECT_NEAR(recorder.elapsed(), paused, 0.1) << "nothing written while paused";

    ASSERT_TRUE(test::setDefaultSource(test::sound::microphone));
    recorder.resume();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == Phase::Recording; }, 5s));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > paused + 0.5; }, 5s));
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    EXPECT_GT(result->duration, paused + 0.5);
}

TEST_F(RecorderSound, WithoutASoundServerNothingStarts) {
    setenv("PULSE_SERVER", "unix:/nonexistent/quillora/native", 1);
    Recorder recorder;
    std::optional<bool> started;
    recorder.start(folder, "en-US", false, [&](bool ok) { started = ok; });
    ASSERT_TRUE(test::waitUntil([&] { return started.has_value(); }, 20s));
    EXPECT_EQ(started, false);
    EXPECT_TRUE(recorder.error().startsWith("The microphone could not be used")) << recorder.error().toStdString();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(recorder.phase(), Phase::Idle);
    EXPECT_EQ(recorder.status(), "");
}

}  // namespace
}  // namespace quillora
