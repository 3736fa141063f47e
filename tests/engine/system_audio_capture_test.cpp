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

// A take's tracks end at its end: sound after it is cut off, however the buffers fall, and a
// track whose sound stopped coming before it (the server away, a switch at the very end) is
// made up with silence; a buffer's share before the end is kept.
TEST(CaptureGapFiller, ATrackEndsAtTheEndOfTheTake) {
    struct Case {
        const char* name;
        int buffers;        // delivered after the track began, each as it sounds
        double end;         // seconds after the track began; negative: no end set
        double length;      // of the track
        double padded;      // silence put in at the finish
        double early = 0;   // from the sixth buffer on, sound stamped this much earlier (a new
                            // stream overlapping what an output had rendered ahead)
    };
    const double step = 4096.0 / 48000;
    const Case cases[] = {
        {"sound beyond the end, cut inside a buffer", 40, 2.0, 2.0, 0},
        {"sound beyond the end, cut at a buffer's edge", 40, 10 * step, 10 * step, 0},
        {"sound stopped before the end", 10, 2.0, 2.0, 2.0 - 10 * step},
        {"no end: everything, nothing added", 40, -1, 40 * step, 0},
        {"sound that overlapped what came before", 40, 2.0, 2.0, 0, 0.05},
        {"sound that overlapped, then stopped before the end", 10, 2.0, 2.0, 2.0 - 10 * step, 0.05},
    };
    const auto buffer = monitorBuffer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTrack temp;
        TrackSink sink(temp.file("others.caf"));
        CaptureGapFiller filler;
        const Clock::time_point start = Clock::time_point{} + 1000s;
        filler.startAt(start);
        if (c.end >= 0) filler.endAt(start + std::chrono::duration_cast<Clock::duration>(seconds(c.end)));
        for (int i = 0; i < c.buffers; ++i) {
            const double shift = i >= 5 ? -c.early : 0;
            const Clock::time_point t = start + std::chrono::duration_cast<Clock::duration>(seconds(i * step + shift));
            filler.deliver(*buffer, t, sink, t);
        }
        EXPECT_NEAR(filler.finish(sink), c.padded, 1e-4);
        EXPECT_NEAR(double(sink.frames()) / 48000, c.length, 1.0 / 48000);
        EXPECT_NEAR(filler.filled(), c.padded, 1e-4);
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

// What happens to a stream, in order: readings of its clock (the moment its frame 0 sounded,
// seconds after the capture's start) and sound as it comes.
struct StreamEvent {
    enum Kind { forecast, measured, sound, burst, backlog, wait } kind;
    // The reading; buffers arriving one by one as they sound; buffers arriving at once after
    // they sounded (a long fragment); buffers read at once with those before (a reader's
    // backlog); the seconds nothing comes.
    double value;
};

// The stream through its clock into the gap filler, as the capture runs them; the silence put in
// after the track's first sound. A reading the clock asks for is answered with the server's
// last measured one once the sound read with it has been handed over.
double silenceAfterFirstSound(const std::vector<StreamEvent>& events) {
    TempTrack temp;
    TrackSink sink(temp.file("others.caf"));
    CaptureGapFiller filler;
    const Clock::time_point start = Clock::time_point{} + 300s;
    const double base = std::chrono::duration<double>(start.time_since_epoch()).count();
    filler.startAt(start);
    audio::StreamClock clock(48000);
    Clock::time_point now = start;
    const auto at = [&] { return std::chrono::duration<double>(now.time_since_epoch()).count(); };
    std::optional<double> leadIn;
    const audio::StreamClock::DeliverFn deliver = [&](const audio::PcmBuffer& b, Clock::time_point began) {
        filler.deliver(b, began, sink, now);
        if (!leadIn) leadIn = filler.filled();
    };
    std::optional<double> server;
    bool asked = false;
    const auto answer = [&] {
        for (int i = 0; asked && server && i < 3; ++i) asked = clock.reading(*server, true, at(), deliver);
        asked = false;
    };
    const auto buffer = monitorBuffer();
    std::int64_t read = 0;
    const auto arrive = [&](int buffers) {
        asked = clock.arrived(read + std::int64_t(buffers) * 4096, at(), deliver) || asked;
        for (int i = 0; i < buffers; ++i) {
            clock.buffer(*buffer, read, read + 4096, deliver);
            read += 4096;
        }
    };
    for (const StreamEvent& e : events) {
        if (e.kind != StreamEvent::backlog) answer();
        switch (e.kind) {
        case StreamEvent::forecast:
        case StreamEvent::measured:
            if (e.kind == StreamEvent::measured) server = base + e.value;
            asked = clock.reading(base + e.value, e.kind == StreamEvent::measured, at(), deliver);
            break;
        case StreamEvent::sound:
            for (int i = 0; i < int(e.value); ++i) {
                answer();
                now += seconds(4096.0 / 48000);
                arrive(1);
            }
            break;
        case StreamEvent::burst:
            now += seconds(e.value * 4096 / 48000);
            arrive(int(e.value));
            break;
        case StreamEvent::backlog:
            arrive(int(e.value));
            break;
        case StreamEvent::wait:
            now += seconds(e.value);
            break;
        }
    }
    answer();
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
        // A microphone made from an output's monitor, in fragments of a second: the server
        // reports its latency as none, so each reading is early by what the output had
        // rendered ahead when it was taken, up to a fragment.
        {"a source that renders ahead, in long fragments",
         {{E::wait, 0.15}, {E::burst, 12}, {E::measured, 0.2861}, {E::burst, 12}, {E::measured, 0.5669}, {E::burst, 12},
          {E::measured, 1.0689}, {E::burst, 12}, {E::measured, 0.5711}, {E::burst, 12}, {E::measured, 1.0706},
          {E::burst, 12}, {E::measured, 0.5711}, {E::burst, 12}},
         0},
        {"a source that renders ahead, its reader held up for a second",
         {{E::burst, 12}, {E::measured, 0.3}, {E::burst, 12}, {E::measured, 0.9}, {E::wait, 1.0}, {E::backlog, 1},
          {E::backlog, 11}, {E::measured, 0.9}, {E::burst, 12}},
         0},
        {"a reader held up while sound comes in tenths of a second",
         {{E::sound, 2}, {E::measured, 0.0}, {E::sound, 10}, {E::wait, 0.7}, {E::backlog, 2}, {E::backlog, 6},
          {E::sound, 10}},
         0},
        {"two-second fragments with two seconds lost",
         {{E::burst, 24}, {E::measured, 0.02}, {E::burst, 24}, {E::wait, 2.0}, {E::measured, 2.02}, {E::burst, 24},
          {E::burst, 24}},
         2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(silenceAfterFirstSound(c.events), c.silence, 0.005);
    }
}

// Sound waits for the reading that settles its time however much of it comes at once (a
// fragment of two seconds), but only so long: a server that never gives one still gets its
// sound into the track, by the forecast and in order.
TEST(StreamClock, SoundWaitsForItsReadingOnlySoLong) {
    struct Case {
        const char* name;
        int perArrival;  // buffers in each arrival
        bool answered;   // a measured reading comes after the first arrival
    };
    const Case cases[] = {
        {"tenth-second fragments, answered", 1, true},
        {"two-second fragments, answered", 24, true},
        {"tenth-second fragments, never answered", 1, false},
        {"two-second fragments, never answered", 24, false},
    };
    const auto buffer = monitorBuffer();
    const double forecast = 500, measured = 500.25;
    const double frame = 1.0 / 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio::StreamClock clock(48000);
        std::vector<std::pair<double, double>> began;  // stamp, when it went
        double now = 500;
        const audio::StreamClock::DeliverFn deliver = [&](const audio::PcmBuffer& b, Clock::time_point t) {
            EXPECT_EQ(b.frameLength(), 4096u);
            began.emplace_back(std::chrono::duration<double>(t.time_since_epoch()).count(), now);
        };
        EXPECT_FALSE(clock.reading(forecast, false, now, deliver));
        std::int64_t read = 0;
        const int arrivals = 48 / c.perArrival;
        for (int a = 0; a < arrivals; ++a) {
            now += c.perArrival * 4096 * frame;
            clock.arrived(read + std::int64_t(c.perArrival) * 4096, now, deliver);
            for (int i = 0; i < c.perArrival; ++i, read += 4096) clock.buffer(*buffer, read, read + 4096, deliver);
            if (a == 0 && c.answered) clock.reading(measured, true, now + 0.002, deliver);
        }
        ASSERT_EQ(began.size(), 48u) << "sound held back";
        const double origin = c.answered ? measured : forecast;
        for (std::size_t i = 0; i < began.size(); ++i) EXPECT_NEAR(began[i].first, origin + double(i) * 4096 * frame, 1e-6);
        if (!c.answered) {
            const double firstArrival = 500 + c.perArrival * 4096 * frame;
            const double limit = std::chrono::duration<double>(audio::StreamClock::holdLimit).count();
            EXPECT_GE(began.front().second - firstArrival, limit) << "went by the forecast before the limit";
            EXPECT_LT(began.front().second - firstArrival, limit + c.perArrival * 4096 * frame + 1e-9);
        }
    }
}

// Sound held while late arrivals are judged, round after round (the memory that held it is used
// again): each buffer comes out once judged, in order, whole, with its own samples and time.
TEST(StreamClock, HeldSoundComesOutAsItWentIn) {
    const audio::AudioFormat format{audio::SampleKind::float32, 48000, 2, false};
    const double origin = 700, frame = 1.0 / 48000;
    struct Out {
        float value;
        std::uint32_t frames;
        double began;
        bool whole;  // every sample of every plane is the buffer's value
    };
    std::vector<Out> out, expected;
    audio::StreamClock clock(48000);
    const audio::StreamClock::DeliverFn deliver = [&](const audio::PcmBuffer& b, Clock::time_point t) {
        const float value = b.frameLength() > 0 ? b.floatChannel(0)[0] : -1;
        bool whole = b.format() == format;
        for (int c = 0; c < 2 && whole; ++c)
            for (std::uint32_t i = 0; i < b.frameLength(); ++i) whole = whole && b.floatChannel(c)[i] == value;
        out.push_back({value, b.frameLength(), std::chrono::duration<double>(t.time_since_epoch()).count(), whole});
    };
    EXPECT_FALSE(clock.reading(origin, true, origin, deliver));
    // Each round's sound arrives later than the last, and the server's clock says none was lost.
    const std::vector<std::vector<std::uint32_t>> rounds = {
        {4096, 4096}, {4096, 4096, 4096}, {1000, 4096}, {4096, 300}, {4096, 4096, 4096, 4096}};
    std::int64_t read = 0;
    float value = 1;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE(r);
        std::int64_t total = read;
        for (const std::uint32_t n : rounds[r]) total += n;
        const double now = origin + double(total) * frame + 0.2 * double(r);
        EXPECT_EQ(clock.arrived(total, now, deliver), r > 0) << "out of step from the second round on";
        for (const std::uint32_t n : rounds[r]) {
            auto b = audio::PcmBuffer::make(format, n);
            b->setFrameLength(n);
            for (int c = 0; c < 2; ++c) std::fill_n(b->floatChannel(c), n, value);
            expected.push_back({value, n, origin + double(read) * frame, true});
            clock.buffer(*b, read, total, deliver);
            read += n;
            value += 1;
        }
        if (r > 0) EXPECT_LT(out.size(), expected.size()) << "held while judged";
        clock.reading(origin, true, now + 0.001, deliver);
        EXPECT_EQ(out.size(), expected.size()) << "handed over once judged";
    }
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].value, expected[i].value);
        EXPECT_EQ(out[i].frames, expected[i].frames);
        EXPECT_NEAR(out[i].began, expected[i].began, 1e-6);
        EXPECT_TRUE(out[i].whole);
    }
}

}  // namespace
}  // namespace quillora
