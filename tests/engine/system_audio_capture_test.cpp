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
#include "platform/stream_clock.h"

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

// What happens to the monitor's stream, in order: readings of its clock (the moment its frame 0
// sounded, seconds after the capture's start) and buffers of sound as they come.
struct StreamEvent {
    enum Kind { forecast, measured, sound, wait } kind;
    double value;  // the reading; the number of buffers; the seconds nothing comes
};

// The monitor's stream through its clock into the gap filler, as the capture runs them; the
// silence put in after the track's first sound.
double silenceAfterFirstSound(const std::vector<StreamEvent>& events) {
    TempTrack temp;
    TrackSink sink(temp.file("others.caf"));
    CaptureGapFiller filler;
    const Clock::time_point start = Clock::time_point{} + 300s;
    const double base = std::chrono::duration<double>(start.time_since_epoch()).count();
    filler.startAt(start);
    audio::StreamClock clock(48000);
    Clock::time_point now = start;
    std::optional<double> leadIn;
    const audio::StreamClock::DeliverFn deliver = [&](const audio::PcmBuffer& b, Clock::time_point began) {
        filler.deliver(b, began, sink, now);
        if (!leadIn) leadIn = filler.filled();
    };
    const auto buffer = monitorBuffer();
    std::int64_t read = 0;
    for (const StreamEvent& e : events) {
        switch (e.kind) {
        case StreamEvent::forecast:
        case StreamEvent::measured:
            clock.reading(base + e.value, e.kind == StreamEvent::measured, deliver);
            break;
        case StreamEvent::sound:
            for (int i = 0; i < int(e.value); ++i) {
                now += seconds(4096.0 / 48000);
                clock.buffer(*buffer, read, read + 4096, deliver);
                read += 4096;
            }
            break;
        case StreamEvent::wait:
            now += seconds(e.value);
            break;
        }
    }
    clock.release(read, deliver);
    EXPECT_NEAR(double(sink.frames()) - filler.filled() * 48000, double(read), 4) << "every buffer reached the track";
    return filler.filled() - leadIn.value_or(0);
}

// Sequences of readings taken from a sound server on a busy machine. Before any sound has come
// a reading is the server's forecast; an idle output's forecast can step a tenth of a second
// early and back. Only sound the server really lost is silence in the track.
TEST(StreamClock, OnlySoundTheServerLostBecomesSilence) {
    using E = StreamEvent;
    struct Case {
        const char* name;
        std::vector<StreamEvent> events;
        double silence;
    };
    const Case cases[] = {
        {"an idle output's forecast steps early until sound comes",
         {{E::forecast, 1.8947}, {E::forecast, 1.8947}, {E::forecast, 1.7947}, {E::forecast, 1.7947}, {E::forecast, 1.7947},
          {E::wait, 1.9}, {E::sound, 8}, {E::measured, 1.8947}, {E::measured, 1.8947}, {E::sound, 17},
          {E::measured, 1.8950}, {E::sound, 5}},
         0},
        {"an idle output's forecast steps early and back before sound comes",
         {{E::forecast, 1.3527}, {E::forecast, 1.2527}, {E::forecast, 1.2527}, {E::forecast, 1.3531},
          {E::forecast, 1.3531}, {E::wait, 1.3}, {E::sound, 12},
          {E::measured, 1.3528}, {E::sound, 20}, {E::measured, 1.3528}},
         0},
        {"a running output",
         {{E::forecast, 0.1052}, {E::forecast, 0.1053}, {E::sound, 3}, {E::measured, 0.1052}, {E::sound, 20},
          {E::measured, 0.1056}, {E::sound, 10}},
         0},
        {"a measured reading that races the device is no jump",
         {{E::measured, 0.05}, {E::sound, 10}, {E::forecast, 0.05}, {E::measured, 0.25}, {E::measured, 0.05}, {E::sound, 10}},
         0},
        {"the output suspended for a second and a half",
         {{E::forecast, 0.05}, {E::sound, 10}, {E::measured, 0.05}, {E::sound, 10}, {E::wait, 1.5}, {E::measured, 1.55},
          {E::measured, 1.55}, {E::sound, 10}},
         1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(silenceAfterFirstSound(c.events), c.silence, 0.005);
    }
}

// Sound waits for a measured reading only so long: a server that never gives one still gets
// its sound into the track, by the forecast and in order.
TEST(StreamClock, SoundDoesNotWaitLongForAMeasuredReading) {
    audio::StreamClock clock(48000);
    const auto buffer = monitorBuffer();
    const double origin = 500;
    std::vector<double> began;
    const audio::StreamClock::DeliverFn deliver = [&](const audio::PcmBuffer& b, Clock::time_point t) {
        EXPECT_EQ(b.frameLength(), 4096u);
        began.push_back(std::chrono::duration<double>(t.time_since_epoch()).count());
    };
    EXPECT_FALSE(clock.reading(origin, false, deliver));
    const int limit = int(std::ceil(std::chrono::duration<double>(audio::StreamClock::holdLimit).count() * 48000 / 4096));
    for (int i = 0; i < limit + 5; ++i) {
        clock.buffer(*buffer, i * 4096, (i + 1) * 4096, deliver);
        if (i == limit - 2) {
            EXPECT_TRUE(began.empty()) << "sound went out by the forecast before the limit";
        }
    }
    EXPECT_EQ(began.size(), std::size_t(limit + 5)) << "held past the limit";
    for (std::size_t i = 0; i < began.size(); ++i) EXPECT_NEAR(began[i], origin + double(i) * 4096 / 48000, 1e-6);
}

}  // namespace
}  // namespace quillora
