#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/media_error.h"
#include "platform/microphone_tap.h"
#include "common/sound_server.h"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

double toneLevel(const std::vector<float>& s, double hz, double rate) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        re += s[i] * std::cos(2 * M_PI * hz * double(i) / rate);
        im += s[i] * std::sin(2 * M_PI * hz * double(i) / rate);
    }
    return s.empty() ? 0 : 2 * std::sqrt(re * re + im * im) / double(s.size());
}

// What the tap delivered: the first channel and the sizes of the buffers.
struct Capture {
    std::mutex lock;
    std::vector<float> samples;
    std::vector<std::uint32_t> sizes;
    std::vector<int> channels;
    std::atomic<int> changes{0};
    void operator()(const PcmBuffer& b) {
        std::lock_guard guard(lock);
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
        sizes.push_back(b.frameLength());
        channels.push_back(b.format().channels);
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return sizes.size();
    }
};

class MicrophoneSound : public ::testing::Test {
protected:
    void SetUp() override { test::useTestSoundServer(); }
    void TearDown() override { shell("pactl set-default-source quillora_mic"); }
    fs::path tone() {
        const fs::path file = fs::temp_directory_path() / ("quillora-mic-" + std::to_string(std::random_device{}()) + ".wav");
        EXPECT_EQ(shell("ffmpeg -nostdin -y -v error -f lavfi -i 'aevalsrc=0.5*sin(440*2*PI*t):s=48000:d=1' '" +
                        file.string() + "'"),
                  0);
        return file;
    }
};

TEST_F(MicrophoneSound, RecordsTheDefaultSourceIn4096FrameBuffers) {
    MicrophoneTap tap;
    const auto format = tap.inputFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(tap.sourceName(), "quillora_mic");
    EXPECT_EQ(format->sample, SampleKind::float32);
    EXPECT_EQ(format->sampleRate, 48000);
    EXPECT_GE(format->channels, 1);

    Capture capture;
    tap.start([&](const PcmBuffer& b) { capture(b); }, [&] { ++capture.changes; });
    const fs::path file = tone();
    ASSERT_EQ(shell("paplay '" + file.string() + "'"), 0);
    fs::remove(file);
    ASSERT_TRUE(eventually([&] { return capture.count() >= 20; }, 3s));

    tap.pause();
    std::this_thread::sleep_for(150ms);  // what was on its way arrives
    const std::size_t paused = capture.count();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(capture.count(), paused) << "buffers while paused";
    tap.start([&](const PcmBuffer& b) { capture(b); }, [&] { ++capture.changes; });
    EXPECT_TRUE(eventually([&] { return capture.count() > paused + 2; }, 2s)) << "nothing after resuming";
    tap.stop();

    std::lock_guard guard(capture.lock);
    for (std::size_t i = 0; i < capture.sizes.size(); ++i) {
        EXPECT_EQ(capture.sizes[i], MicrophoneTap::framesPerBuffer);
        EXPECT_EQ(capture.channels[i], format->channels);
    }
    // The played tone came through at its level.
    double best = 0;
    for (std::size_t at = 0; at + 4800 <= capture.samples.size(); at += 2400)
        best = std::max(best, toneLevel(std::vector<float>(capture.samples.begin() + std::ptrdiff_t(at),
                                                           capture.samples.begin() + std::ptrdiff_t(at + 4800)),
                                        440, 48000));
    EXPECT_NEAR(best, 0.5, 0.1);
    EXPECT_EQ(capture.changes.load(), 0);
}

TEST_F(MicrophoneSound, AnotherDefaultSourceIsAChangeAndAMonitorIsNoMicrophone) {
    MicrophoneTap tap;
    Capture capture;
    tap.start([&](const PcmBuffer& b) { capture(b); }, [&] { ++capture.changes; });
    ASSERT_EQ(shell("pactl set-default-source quillora_null.monitor"), 0);
    EXPECT_TRUE(eventually([&] { return capture.changes.load() > 0; }, 3s)) << "no change reported";
    tap.stop();

    MicrophoneTap other;
    EXPECT_FALSE(other.inputFormat());
    EXPECT_EQ(other.sourceName(), "");
    try {
        other.start([](const PcmBuffer&) {}, [] {});
        FAIL() << "recorded from a monitor";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.reason(), "no microphone was found");
    }
}

TEST_F(MicrophoneSound, NoSoundServerIsAnError) {
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/quillora/native", 1);
    EXPECT_THROW(MicrophoneTap(), MediaError);
    setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillora::audio
