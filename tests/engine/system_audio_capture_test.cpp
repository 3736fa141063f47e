#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine/audio_tools.h"
#include "engine/capture_gap_filler.h"
#include "engine/system_audio_capture.h"
#include "engine/track_sink.h"
#include "platform/monitor_tap.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = CaptureGapFiller::Clock;

class RefusedCapture : public audio::CapturePermission {
public:
    bool request() override {
        ++asked;
        return false;
    }
    int asked = 0;
};

class TempTrack {
public:
    TempTrack() : folder_(fs::temp_directory_path() / ("quillora-capture-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(folder_);
    }
    ~TempTrack() { fs::remove_all(folder_); }
    fs::path file(const std::string& name) const { return folder_ / name; }

private:
    fs::path folder_;
};

// A buffer as the monitor delivers it: 4096 frames of 48 kHz stereo, a constant level.
std::unique_ptr<audio::PcmBuffer> monitorBuffer(float value = 0.25f) {
    auto b = audio::PcmBuffer::make(audio::MonitorTap::format(), audio::MonitorTap::framesPerBuffer);
    b->setFrameLength(b->capacity());
    for (int c = 0; c < 2; ++c) std::fill_n(b->floatChannel(c), b->frameLength(), value);
    return b;
}

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

TEST(SystemAudioCapture, ARefusedPermissionGivesItsSentenceAndStartsNothing) {
    auto refused = std::make_shared<RefusedCapture>();
    TempTrack temp;
    TrackSink sink(temp.file("others.caf"));
    SystemAudioCapture capture(refused);
    try {
        capture.start(sink);
        FAIL() << "started without permission";
    } catch (const SystemAudioCapture::CaptureError& e) {
        EXPECT_EQ(e.kind(), SystemAudioCapture::CaptureError::Kind::permission);
        EXPECT_STREQ(e.what(),
                     "Quillora may not record this computer's sound. Allow it in your system's sound or privacy "
                     "settings, then try again. (Only sound is kept, never the picture.)");
    }
    EXPECT_EQ(refused->asked, 1);
    EXPECT_EQ(capture.outputName(), "");
    capture.stop();
    capture.stop();  // twice is harmless
    EXPECT_STREQ(SystemAudioCapture::CaptureError(SystemAudioCapture::CaptureError::Kind::noDisplay).what(),
                 "No sound output was found to take this computer's sound from.");
}

TEST(SystemAudioCapture, ASoundServerThatWillNotStartTheCaptureReadsAsARefusal) {
    TempTrack temp;
    const char* before = std::getenv("PULSE_SERVER");
    const std::string saved = before ? before : "";
    ::setenv("PULSE_SERVER", ("unix:" + temp.file("no-server").string()).c_str(), 1);
    TrackSink sink(temp.file("others.caf"));
    SystemAudioCapture capture;
    try {
        capture.start(sink);
        ADD_FAILURE() << "started without a sound server";
    } catch (const SystemAudioCapture::CaptureError& e) {
        EXPECT_EQ(e.kind(), SystemAudioCapture::CaptureError::Kind::permission) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not told as the capture's own error: " << e.what();
    }
    EXPECT_EQ(capture.outputName(), "");
    capture.stop();
    if (before)
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

// Buffers every 4096 frames at 48 kHz (85.3 ms) on a fake clock, one of them late by `gap`.
TEST(CaptureGapFiller, AMeasuredGapIsFilledWithSilence) {
    struct Case {
        double gap, filled;
    };
    const Case cases[] = {{0, 0}, {0.05, 0}, {0.2, 0.2}, {3, 3}, {30, 30}};
    const double step = 4096.0 / 48000;
    const auto buffer = monitorBuffer();
    for (const auto& c : cases) {
        SCOPED_TRACE("gap " + std::to_string(c.gap));
        TempTrack temp;
        TrackSink sink(temp.file("others.caf"));
        CaptureGapFiller filler;
        Clock::time_point now = Clock::time_point{} + 1000s;
        double silence = 0;
        // Each buffer arrives as it sounds.
        const auto at = [&](Clock::time_point t) { return filler.deliver(*buffer, t, sink, t); };
        for (int i = 0; i < 10; ++i) silence += at(now += seconds(step));
        silence += at(now += seconds(step + c.gap));
        // After the gap the buffers come on time again: nothing more to fill.
        for (int i = 0; i < 10; ++i) silence += at(now += seconds(step));
        EXPECT_NEAR(silence, c.filled, 1e-6);
        EXPECT_NEAR(double(sink.frames()), 21 * 4096 + c.filled * 48000, 2);
    }
}

TEST(CaptureGapFiller, JitterAndEarlyBuffersAreNoGap) {
    TempTrack temp;
    TrackSink sink(temp.file("others.caf"));
    CaptureGapFiller filler;
    const auto buffer = monitorBuffer();
    const double step = 4096.0 / 48000;
    Clock::time_point start = Clock::time_point{} + 50s;
    double silence = 0;
    // The first buffer late (the anchor too late), then each up to 55 ms late or 40 ms early (a
    // source's clock read afresh).
    silence += filler.deliver(*buffer, start + seconds(step + 0.12), sink);
    for (int i = 2; i < 40; ++i) silence += filler.deliver(*buffer, start + seconds(i * step + (i % 2 ? 0.055 : -0.04)), sink);
    EXPECT_EQ(silence, 0);
    // A buffer 0.4 s late is then measured from the earliest anchor.
    silence += filler.deliver(*buffer, start + seconds(40 * step + 0.4), sink);
    EXPECT_NEAR(silence, 0.4 + 0.04, 1e-6);
}

// A clock that jumps far ahead while the buffers keep arriving every 85 ms fills no more than
// the time that really passed (and a second of slack); the track then goes on from there.
TEST(CaptureGapFiller, ASourceClockThatJumpsCannotFillMoreThanPassed) {
    TempTrack temp;
    TrackSink sink(temp.file("others.caf"));
    CaptureGapFiller filler;
    const auto buffer = monitorBuffer();
    const double step = 4096.0 / 48000;
    const Clock::time_point start = Clock::time_point{} + 100s;
    filler.deliver(*buffer, start, sink, start);
    const double jumped = filler.deliver(*buffer, start + seconds(step + 3600), sink, start + seconds(step));
    EXPECT_NEAR(jumped, step + 1.0, 1e-6);
    EXPECT_EQ(filler.deliver(*buffer, start + seconds(2 * step + 3600), sink, start + seconds(2 * step)), 0);
}

// A capture that starts at a known moment: its track begins then, whenever the first sound
// comes (an idle output's monitor delivers only once the output renders again), and the sound
// keeps its time after the start.
TEST(CaptureGapFiller, ATrackBeginsWhenItsCaptureStarted) {
    struct Case {
        const char* name;
        double firstSound;  // when the first buffer sounded, after the start
        double arrived;     // when it arrived, after the start
        double silence;     // put in before it
        double begins;      // where the track begins, after the start
    };
    const double step = 4096.0 / 48000;
    const Case cases[] = {
        {"an idle output", 1.5, 1.5 + step, 1.5, 0},
        {"a running device", 0.05, 0.05 + step, 0, 0.05},
        {"sound heard before the start", -0.03, step, 0, -0.03},
        {"a clock reading far ahead", 10, 0.5, 1.5, 0},
    };
    const auto buffer = monitorBuffer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTrack temp;
        TrackSink sink(temp.file("others.caf"));
        CaptureGapFiller filler;
        const Clock::time_point start = Clock::time_point{} + 200s;
        filler.startAt(start);
        EXPECT_NEAR(filler.deliver(*buffer, start + seconds(c.firstSound), sink, start + seconds(c.arrived)), c.silence, 1e-6);
        ASSERT_TRUE(sink.firstBuffer());
        EXPECT_NEAR(std::chrono::duration<double>(*sink.firstBuffer() - start).count(), c.begins, 1e-6);
        EXPECT_NEAR(double(sink.frames()), 4096 + c.silence * 48000, 2);
        // The next buffer on time adds nothing; a gap after it is measured from the first sound.
        EXPECT_EQ(filler.deliver(*buffer, start + seconds(c.firstSound + step), sink, start + seconds(c.arrived + step)), 0);
        EXPECT_NEAR(filler.deliver(*buffer, start + seconds(c.firstSound + 2 * step + 0.5), sink,
                                   start + seconds(c.arrived + 2 * step + 0.5)),
                    0.5, 1e-6);
    }
}

TEST(CaptureGapFiller, SilenceGoesToAPausedSinkLikeAnyBuffer) {
    TempTrack temp;
    TrackSink sink(temp.file("others.caf"));
    CaptureGapFiller filler;
    const auto buffer = monitorBuffer();
    Clock::time_point now = Clock::time_point{} + 10s;
    filler.deliver(*buffer, now, sink, now);
    sink.setPaused(true);
    EXPECT_NEAR(filler.deliver(*buffer, now + 2s, sink, now + 2s), 2 - 4096.0 / 48000, 1e-6);
    EXPECT_EQ(sink.frames(), 4096);  // the paused sink dropped both
    sink.setPaused(false);
    filler.reset();
    EXPECT_EQ(filler.deliver(*buffer, now + 60s, sink, now + 60s), 0) << "a new capture has no gap before it";
    EXPECT_EQ(sink.frames(), 2 * 4096);
}

}  // namespace
}  // namespace quillora
