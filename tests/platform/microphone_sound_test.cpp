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

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "platform/media_error.h"
#include "platform/microphone_tap.h"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::shell;
namespace sound = test::sound;

double toneLevel(const std::vector<float>& s, double hz, double rate) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        re += s[i] * std::cos(2 * M_PI * hz * double(i) / rate);
        im += s[i] * std::sin(2 * M_PI * hz * double(i) / rate);
    }
    return s.empty() ? 0 : 2 * std::sqrt(re * re + im * im) / double(s.size());
}

// The strongest level of `hz` over windows of 0.1 s.
double bestToneLevel(const std::vector<float>& s, double hz, double rate) {
    const auto window = static_cast<std::size_t>(rate / 10);
    double best = 0;
    for (std::size_t at = 0; at + window <= s.size(); at += window / 2)
        best = std::max(best, toneLevel(std::vector<float>(s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(at + window)),
                                        hz, rate));
    return best;
}

// What the tap delivered: the first channel, the buffers' sizes and formats, when they came and
// when they were heard by the stream's clock.
struct Capture {
    std::mutex lock;
    std::vector<float> samples;
    std::vector<std::uint32_t> sizes;
    std::vector<AudioFormat> formats;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::chrono::steady_clock::time_point> began;
    std::atomic<int> changes{0};
    void operator()(const PcmBuffer& b, std::chrono::steady_clock::time_point heard) {
        std::lock_guard guard(lock);
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
        sizes.push_back(b.frameLength());
        formats.push_back(b.format());
        times.push_back(std::chrono::steady_clock::now());
        began.push_back(heard);
    }
    // The longest stretch the stamps skip between the end of one buffer and the next.
    double longestJump(std::size_t from = 0) {
        std::lock_guard guard(lock);
        double longest = 0;
        for (std::size_t i = std::max<std::size_t>(from, 1); i < began.size(); ++i) {
            const double end = std::chrono::duration<double>(began[i - 1].time_since_epoch()).count() +
                               double(sizes[i - 1]) / formats[i - 1].sampleRate;
            longest = std::max(longest, std::chrono::duration<double>(began[i].time_since_epoch()).count() - end);
        }
        return longest;
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return sizes.size();
    }
    std::uint64_t frames() {
        std::lock_guard guard(lock);
        std::uint64_t n = 0;
        for (auto s : sizes) n += s;
        return n;
    }
    MicrophoneTap::BufferFn buffers() {
        return [this](const PcmBuffer& b, std::chrono::steady_clock::time_point heard) { (*this)(b, heard); };
    }
    MicrophoneTap::ChangeFn change() {
        return [this] { ++changes; };
    }
};

class MicrophoneSound : public ::testing::Test {
protected:
    void SetUp() override { test::useTestSoundServer(); }
    void TearDown() override { test::restoreDefaults(); }
    fs::path tone(double hz = 440, double seconds = 1) {
        const fs::path file = fs::temp_directory_path() / ("quillora-mic-" + std::to_string(std::random_device{}()) + ".wav");
        EXPECT_TRUE(test::makeTone(file, hz, seconds));
        return file;
    }
};

TEST_F(MicrophoneSound, RecordsWhatTheRoomHearsIn4096FrameBuffers) {
    MicrophoneTap tap;
    const auto format = tap.inputFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(tap.sourceName(), sound::microphone);
    EXPECT_EQ(format->sample, SampleKind::float32);
    EXPECT_EQ(format->sampleRate, 48000);
    EXPECT_GE(format->channels, 1);

    Capture capture;
    tap.start(capture.buffers(), capture.change());
    const fs::path file = tone();
    ASSERT_EQ(test::playFile(file, sound::room), 0);
    ASSERT_EQ(test::playFile(file, sound::output), 0);  // the speakers are not the room
    fs::remove(file);
    ASSERT_TRUE(eventually([&] { return capture.count() >= 20; }, 3s));

    tap.pause();
    const std::size_t paused = capture.count();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(capture.count(), paused) << "buffers while paused";
    tap.start(capture.buffers(), capture.change());
    EXPECT_TRUE(eventually([&] { return capture.count() > paused + 2; }, 2s)) << "nothing after resuming";
    tap.stop();

    std::lock_guard guard(capture.lock);
    int partial = 0;
    for (std::size_t i = 0; i < capture.sizes.size(); ++i) {
        EXPECT_LE(capture.sizes[i], MicrophoneTap::framesPerBuffer);
        partial += capture.sizes[i] < MicrophoneTap::framesPerBuffer;
        EXPECT_EQ(capture.formats[i].channels, 1);  // the track's, whatever the device has
        EXPECT_EQ(capture.formats[i].sampleRate, format->sampleRate);
    }
    EXPECT_LE(partial, 2) << "only a pause and the stop hand over a part of a buffer";
    // The tone played into the room came through once at its level, not twice.
    EXPECT_NEAR(bestToneLevel(capture.samples, 440, 48000), 0.5, 0.1);
    int toneWindows = 0;
    for (std::size_t at = 0; at + 4800 <= capture.samples.size(); at += 4800)
        toneWindows += toneLevel(std::vector<float>(capture.samples.begin() + std::ptrdiff_t(at),
                                                    capture.samples.begin() + std::ptrdiff_t(at + 4800)),
                                 440, 48000) > 0.25;
    EXPECT_LE(toneWindows, 11) << "the microphone heard the speakers too";
    EXPECT_GE(toneWindows, 9);
    EXPECT_EQ(capture.changes.load(), 0);
}

TEST_F(MicrophoneSound, TheFirstBufferComesQuicklyFromARunningDevice) {
    test::RunningSinks running({sound::room});
    MicrophoneTap tap;
    for (int round = 0; round < 3; ++round) {
        Capture capture;
        const auto started = std::chrono::steady_clock::now();
        tap.start(capture.buffers(), capture.change());
        ASSERT_TRUE(eventually([&] { return capture.count() >= 1; }, 2s));
        const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(capture.times.front() - started);
        EXPECT_LE(first.count(), 200) << "round " << round;
        // And then one buffer about every 85 ms, not bursts of seconds.
        ASSERT_TRUE(eventually([&] { return capture.count() >= 12; }, 3s));
        tap.stop();
        std::lock_guard guard(capture.lock);
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(capture.times[11] - capture.times[1]);
        EXPECT_GT(span.count(), 10 * 85 * 0.5);
    }
}

TEST_F(MicrophoneSound, StopHandsOverWhatArrivedSinceTheLastFullBuffer) {
    test::RunningSinks running({sound::room});
    MicrophoneTap tap;
    Capture capture;
    const auto started = std::chrono::steady_clock::now();
    tap.start(capture.buffers(), capture.change());
    std::this_thread::sleep_for(1000ms);
    // Stop two thirds into a buffer: without the partial buffer some 57 ms would be missing.
    const std::size_t seen = capture.count();
    ASSERT_TRUE(eventually([&] { return capture.count() > seen; }, 1s));
    std::this_thread::sleep_for(57ms);
    tap.stop();
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t count = capture.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capture.count(), count) << "a buffer after stop()";
    {
        std::lock_guard guard(capture.lock);
        EXPECT_LT(capture.sizes.back(), MicrophoneTap::framesPerBuffer);
    }
    // Everything up to the stop came, less the device's small latency.
    const double got = double(capture.frames()) / 48000;
    EXPECT_GT(got, held - 0.035) << "held " << held;
    EXPECT_LE(got, held + 0.005);
}

// How long `source` has held back what it heard (its latency as the server reports it), in
// seconds; -1 when the server does not say.
double heldBack(const std::string& source) {
    const std::string text = test::output("pactl list sources | awk -v s='" + source +
                                          "' '$1 == \"Name:\" {on = $2 == s} on && $1 == \"Latency:\" {print $2; exit}'");
    return text.empty() ? -1 : std::atof(text.c_str()) / 1e6;
}

// A source that posts what it heard in blocks of seconds (the server's tone generator posts 2 s at
// a time) still holds the last of the take when it stops: the stop waits for it rather than
// leaving the end to be made up with silence.
TEST_F(MicrophoneSound, AStopWaitsForWhatASourcePostingInBlocksStillHolds) {
    test::LoadedModules modules;
    ASSERT_GE(modules.load("module-sine-source source_name=quillora_blocks rate=48000 frequency=440"), 0);
    ASSERT_TRUE(test::setDefaultSource("quillora_blocks"));
    MicrophoneTap tap;
    Capture capture;
    tap.start(capture.buffers(), capture.change());
    ASSERT_TRUE(eventually([&] { return capture.count() > 0; }, 5s));
    // Its next block is then well over a fragment and a second away.
    ASSERT_TRUE(eventually([&] { return heldBack("quillora_blocks") >= 0.3; }, 5s));
    const auto end = std::chrono::steady_clock::now();
    tap.endAt(end);
    tap.stop();
    std::lock_guard guard(capture.lock);
    const double rate = capture.formats.back().sampleRate;
    const auto reached = capture.began.back() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(capture.sizes.back() / rate));
    EXPECT_GT(reached, end - 20ms) << "the sound stops "
                                   << std::chrono::duration<double>(end - reached).count() << " s short of the end";
    // And it is the source's sound up to there.
    const auto tenth = static_cast<std::ptrdiff_t>(rate / 10);
    ASSERT_GE(capture.samples.size(), std::size_t(tenth));
    EXPECT_GT(toneLevel(std::vector<float>(capture.samples.end() - tenth, capture.samples.end()), 440, rate), 0.1);
}

TEST_F(MicrophoneSound, StartFailsWhenThePausedStreamEnded) {
    MicrophoneTap tap;
    Capture capture;
    tap.start(capture.buffers(), capture.change());
    ASSERT_TRUE(eventually([&] { return capture.count() >= 1; }, 3s));
    tap.pause();
    const std::string stream = test::clientSourceOutput();
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(test::killSourceOutput(stream), true);
    std::this_thread::sleep_for(200ms);
    try {
        tap.start(capture.buffers(), capture.change());
        FAIL() << "resumed a stream that is gone";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.reason(), "the microphone stream ended");
    }
    // The next start makes a new stream.
    const std::size_t before = capture.count();
    tap.start(capture.buffers(), capture.change());
    EXPECT_TRUE(eventually([&] { return capture.count() > before + 2; }, 3s));
    tap.stop();
}

// What happens to the microphone's stream, and whether the tap goes on by itself (recording
// the microphone that `heard` plays into) or reports a change of configuration.
struct Happening {
    const char* name;
    std::string (*act)(const std::string& stream);  // "" on success
    bool change;
    std::string heard;  // the sink whose sound the tap records afterwards
};

TEST_F(MicrophoneSound, ChangesOfConfiguration) {
    test::RunningSinks running({sound::room, sound::usbOutput, sound::output});
    const fs::path file = tone(1000, 0.5);
    const Happening cases[] = {
        {"another default source", [](const std::string&) { return test::setDefaultSource(sound::usbMicrophone) ? "" : std::string("set"); },
         false, sound::usbOutput},
        {"the default source a monitor",
         [](const std::string&) { return test::setDefaultSource(sound::output + ".monitor") ? "" : std::string("set"); }, true, ""},
        {"moved onto a monitor: back on the default",
         [](const std::string& s) { return shell("pactl move-source-output " + s + " " + sound::output + ".monitor") == 0 ? "" : std::string("move"); },
         false, sound::room},
        {"moved by the user to another microphone",
         [](const std::string& s) { return shell("pactl move-source-output " + s + " " + sound::usbMicrophone) == 0 ? "" : std::string("move"); },
         false, sound::usbOutput},
        {"the stream killed", [](const std::string& s) { return test::killSourceOutput(s) ? "" : std::string("kill"); },
         false, sound::room},
        {"the default sink switched", [](const std::string&) { return test::setDefaultSink(sound::otherOutput) ? "" : std::string("set"); },
         false, sound::room},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::restoreDefaults();
        MicrophoneTap tap;
        Capture capture;
        tap.start(capture.buffers(), capture.change());
        ASSERT_TRUE(eventually([&] { return capture.count() >= 1; }, 3s));
        const std::size_t from = capture.count();
        ASSERT_EQ(c.act(test::clientSourceOutput()), "");
        if (c.change) {
            EXPECT_TRUE(eventually([&] { return capture.changes.load() > 0; }, 3s)) << "no change reported";
            tap.stop();
            continue;
        }
        // The tap records the microphone it should be on now, with no change reported and
        // hardly a moment lost.
        const auto toneHeard = [&] {
            std::lock_guard guard(capture.lock);
            std::size_t at = 0;
            for (std::size_t i = 0; i < from; ++i) at += capture.sizes[i];
            const std::vector<float> after(capture.samples.begin() + std::ptrdiff_t(at), capture.samples.end());
            return bestToneLevel(after, 1000, capture.formats.back().sampleRate) > 0.25;
        };
        ASSERT_EQ(test::playFile(file, c.heard), 0);
        EXPECT_TRUE(eventually(toneHeard, 3s)) << "the tone played into " << c.heard << " was not recorded";
        tap.stop();
        EXPECT_EQ(capture.changes.load(), 0);
        EXPECT_LT(capture.longestJump(from), 0.3) << "sound lost in the switch";
    }
    fs::remove(file);
}

TEST_F(MicrophoneSound, TheMicrophoneGoingAwayIsFollowedByTheNextDefault) {
    test::RunningSinks running({sound::room});
    const int module = test::loadModule("module-remap-source source_name=quillora_gone_mic master=" + sound::usbOutput + ".monitor");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(test::setDefaultSource("quillora_gone_mic"));
    MicrophoneTap tap;
    Capture capture;
    tap.start(capture.buffers(), capture.change());
    ASSERT_TRUE(eventually([&] { return capture.count() >= 1; }, 3s));
    const std::size_t from = capture.count();
    ASSERT_TRUE(test::unloadModule(module));
    ASSERT_TRUE(test::setDefaultSource(sound::microphone));
    const fs::path file = tone(1000, 0.5);
    ASSERT_EQ(test::playFile(file, sound::room), 0);
    fs::remove(file);
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard guard(capture.lock);
            std::size_t at = 0;
            for (std::size_t i = 0; i < from; ++i) at += capture.sizes[i];
            return bestToneLevel(std::vector<float>(capture.samples.begin() + std::ptrdiff_t(at), capture.samples.end()),
                                 1000, capture.formats.back().sampleRate) > 0.25;
        },
        3s))
        << "the next microphone was not recorded";
    tap.stop();
    EXPECT_EQ(capture.changes.load(), 0);
}

TEST_F(MicrophoneSound, AMonitorIsNoMicrophone) {
    ASSERT_TRUE(test::setDefaultSource(sound::output + ".monitor"));
    MicrophoneTap tap;
    EXPECT_FALSE(tap.inputFormat());
    EXPECT_EQ(tap.sourceName(), "");
    try {
        tap.start([](const PcmBuffer&, MicrophoneTap::Clock::time_point) {}, [] {});
        FAIL() << "recorded from a monitor";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.reason(), "no microphone was found");
    }
}

TEST_F(MicrophoneSound, AUsbMicrophoneDeliversItsOwnFormat) {
    ASSERT_TRUE(test::setDefaultSource(sound::usbMicrophone));
    MicrophoneTap tap;
    const auto format = tap.inputFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate, 44100);
    EXPECT_EQ(format->channels, 2);
    Capture capture;
    tap.start(capture.buffers(), capture.change());
    const fs::path file = tone(1000);
    ASSERT_EQ(test::playFile(file, sound::usbOutput), 0);
    fs::remove(file);
    ASSERT_TRUE(eventually([&] { return capture.count() >= 12; }, 3s));
    tap.stop();
    std::lock_guard guard(capture.lock);
    // Its own rate, mixed down to the track's one channel.
    for (const auto& f : capture.formats) EXPECT_EQ(f, (AudioFormat{SampleKind::float32, 44100, 1, false}));
    for (std::size_t i = 0; i + 1 < capture.sizes.size(); ++i) EXPECT_EQ(capture.sizes[i], MicrophoneTap::framesPerBuffer);
    EXPECT_NEAR(bestToneLevel(capture.samples, 1000, 44100), 0.5, 0.1);
}

// A stereo microphone reaches the track as the mean of its channels: neither dropped, neither
// louder than it was heard.
TEST_F(MicrophoneSound, AStereoMicrophoneComesAsTheMeanOfItsChannels) {
    test::RunningSinks running({sound::room});
    const fs::path file = fs::temp_directory_path() / ("quillora-mic-lr-" + std::to_string(std::random_device{}()) + ".wav");
    ASSERT_EQ(shell("ffmpeg -nostdin -y -v error -f lavfi -i "
                    "'aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(1000*2*PI*t):s=48000:d=1:c=stereo' '" + file.string() + "'"),
              0);
    MicrophoneTap tap;
    const auto format = tap.inputFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->channels, 2) << "the room's microphone is stereo";
    Capture capture;
    tap.start(capture.buffers(), capture.change());
    ASSERT_EQ(test::playFile(file, sound::room), 0);
    fs::remove(file);
    tap.stop();
    std::lock_guard guard(capture.lock);
    ASSERT_FALSE(capture.formats.empty());
    for (const auto& f : capture.formats) EXPECT_EQ(f.channels, 1);
    // Left alone carried 440 Hz and right alone 1000 Hz, each at 0.5.
    EXPECT_NEAR(bestToneLevel(capture.samples, 440, 48000), 0.25, 0.03);
    EXPECT_NEAR(bestToneLevel(capture.samples, 1000, 48000), 0.25, 0.03);
}

TEST_F(MicrophoneSound, AfterTheSoundServerWentAwayTheMicrophoneComesBackByItself) {
    test::RunningSinks running({sound::room});
    MicrophoneTap tap;
    Capture capture;
    tap.start(capture.buffers(), capture.change());
    ASSERT_TRUE(eventually([&] { return capture.count() >= 3; }, 3s));
    using Clock = std::chrono::steady_clock;
    const auto killed = Clock::now();
    ASSERT_TRUE(test::stopTestSoundServer());
    // While none answers, the tap says so and waits.
    EXPECT_TRUE(eventually([&] { return !tap.trouble().empty(); }, 5s));
    EXPECT_EQ(tap.trouble(), "The microphone could not be used (the sound server is not answering).");
    const std::size_t away = capture.count();
    const auto restarted = Clock::now();
    ASSERT_TRUE(test::restartTestSoundServer());
    test::RunningSinks again({sound::room});
    // It comes back on its own, no change reported, and the sentence goes.
    EXPECT_TRUE(eventually([&] { return capture.count() > away + 3; }, 5s)) << "the microphone did not come back";
    const auto back = Clock::now();
    EXPECT_TRUE(eventually([&] { return tap.trouble().empty(); }, 5s));
    EXPECT_EQ(capture.changes.load(), 0);
    tap.stop();
    // The time away shows in the buffers' times (what fills the track's gap): no shorter than
    // the server was surely gone, no longer than it could have been.
    const double jump = capture.longestJump();
    EXPECT_GT(jump, std::chrono::duration<double>(restarted - killed).count() - 0.1);
    EXPECT_LT(jump, std::chrono::duration<double>(back - killed).count() + 0.1);
}

TEST_F(MicrophoneSound, NoSoundServerIsAnError) {
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/quillora/native", 1);
    EXPECT_THROW(MicrophoneTap(), MediaError);
    setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillora::audio
