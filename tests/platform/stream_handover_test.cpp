/*
 * Checks the switch of one recorded track from an old stream to a new one. Each case plays a list
 * of steps into a handover: buffers of either stream, the takeover or the giving up. What the
 * handover delivers is collected frame by frame, then joined into stretches and compared with the
 * expected track. The sound itself carries its stream and time, so the result can be judged
 * without looking inside the handover.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "platform/stream_handover.h"

namespace quillora::audio {
namespace {

using Clock = StreamHandover::Clock;
constexpr double rate = 48000;

// The base is fixed on the first call and shared by all later ones, so since(at(x)) gives x back
// to within the clock's resolution.
Clock::time_point at(double seconds) {
    static const Clock::time_point base = Clock::now();
    return base + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double since(Clock::time_point t) { return std::chrono::duration<double>(t - at(0)).count(); }

// A stretch of the track: which stream's sound (1 the old, 2 the new) from `from` to `to` s.
struct Stretch {
    int stream;
    double from, to;
};

// One step of a switch: a buffer of the old or the new stream (from `from` s, `frames` long),
// the new one taking over, the switch given up, or a check that the old one reached the cut.
struct Step {
    enum Kind { oldSound, newSound, takeOver, abandon, reached, notReached } kind;
    double from = 0;
    // The default of 4800 frames is 0.1 s at 48000 frames a second, so a step at 0.1 ends where
    // one at 0.2 begins.
    std::uint32_t frames = 4800;
};

// Each buffer carries its stream in the first channel and each frame's own time in the second,
// so a frame delivered at the wrong place, twice or out of order shows.
std::unique_ptr<PcmBuffer> sound(int stream, double from, std::uint32_t frames) {
    auto buffer = PcmBuffer::make(AudioFormat{SampleKind::float32, rate, 2, false}, frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer->floatChannel(0)[i] = float(stream);
        // A float is fine enough here: the times stay below 1 s, where its steps are far smaller
        // than the 21 µs between frames.
        buffer->floatChannel(1)[i] = float(from + i / rate);
    }
    buffer->setFrameLength(frames);
    return buffer;
}

TEST(StreamHandover, TheTrackChangesOverOnceWithNothingTwiceAndNothingOutOfOrder) {
    using S = Step;
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<Stretch> track;
    };
    // In the second case the old stream has already given sound up to 0.2 when the new one begins
    // at 0.15. The track cannot go back, so the new buffer, 0.15 to 0.25, loses its first 2400
    // frames and the new stretch starts at 0.2.
    const std::vector<Case> cases{
        {"the new stream begins after where the old one's sound reached",
         {{S::oldSound, 0.0}, {S::oldSound, 0.1}, {S::newSound, 0.25}, {S::notReached}, {S::oldSound, 0.2},
          {S::reached}, {S::oldSound, 0.3}, {S::takeOver}, {S::newSound, 0.35}},
         {{1, 0.0, 0.25}, {2, 0.25, 0.45}}},
        {"the new stream begins inside what the old one already gave",
         {{S::oldSound, 0.0}, {S::oldSound, 0.1}, {S::newSound, 0.15}, {S::reached}, {S::takeOver},
          {S::newSound, 0.25}},
         {{1, 0.0, 0.2}, {2, 0.2, 0.35}}},
        {"the old stream gives nothing more (its device went)",
         {{S::oldSound, 0.0}, {S::newSound, 0.5}, {S::notReached}, {S::takeOver}, {S::newSound, 0.6}},
         {{1, 0.0, 0.1}, {2, 0.5, 0.7}}},
        {"the new stream takes over before it delivered",
         {{S::oldSound, 0.0}, {S::oldSound, 0.1}, {S::takeOver}, {S::newSound, 0.05}, {S::newSound, 0.15},
          {S::newSound, 0.25}},
         {{1, 0.0, 0.2}, {2, 0.2, 0.35}}},
        {"the switch is given up",
         {{S::oldSound, 0.0}, {S::newSound, 0.1}, {S::abandon}, {S::oldSound, 0.1}, {S::oldSound, 0.2}},
         {{1, 0.0, 0.3}}},
        {"buffers of other sizes cut inside a frame's width",
         {{S::oldSound, 0.0, 4096}, {S::newSound, 0.123456, 1000}, {S::oldSound, 4096 / rate, 4096}, {S::reached},
          {S::takeOver}, {S::newSound, 0.123456 + 1000 / rate, 1000}},
         {{1, 0.0, 0.123456}, {2, 0.123456, 0.123456 + 2000 / rate}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHandover handover;
        struct Out {
            int stream;
            double from;
            std::vector<float> times;
        };
        std::vector<Out> out;
        const StreamHandover::DeliverFn deliver = [&](const PcmBuffer& b, Clock::time_point began) {
            ASSERT_GT(b.frameLength(), 0u);
            // A delivered buffer must hold one stream's sound only, since its first frame alone
            // decides below which stream it is counted under.
            for (std::uint32_t i = 1; i < b.frameLength(); ++i) ASSERT_EQ(b.floatChannel(0)[i], b.floatChannel(0)[0]);
            out.push_back({int(b.floatChannel(0)[0]), since(began),
                           std::vector<float>(b.floatChannel(1), b.floatChannel(1) + b.frameLength())});
        };
        // Tells which stream is the current one: the old until the takeover, the new from then on.
        bool taken = false;
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case S::oldSound:
            case S::newSound: {
                const bool ofNew = s.kind == S::newSound;
                auto b = sound(ofNew ? 2 : 1, s.from, s.frames);
                // The current stream's buffers go straight to current(): the old one's before the
                // takeover (false == false), the new one's after it (true == true). Before the
                // takeover the new stream's go to next(), which gets no deliver function and so
                // cannot add to the track.
                if (ofNew == taken)
                    handover.current(*b, at(s.from), deliver);
                else if (ofNew)
                    handover.next(*b, at(s.from));
                break;
            }
            case S::takeOver:
                // Takes the deliver function because sound given to next() earlier can come out
                // here.
                handover.takeOver(deliver);
                taken = true;
                break;
            case S::abandon:
                handover.abandon();
                break;
            case S::reached:
                // In the first case the new stream begins at 0.25: old sound up to 0.2 has not
                // reached the cut, and the buffer from 0.2 to 0.3 has.
                EXPECT_TRUE(handover.reachedCut());
                break;
            case S::notReached:
                EXPECT_FALSE(handover.reachedCut());
                break;
            }
        }
        // Every frame sits where it sounded, each after the one before, and the stretches of each
        // stream are the expected ones.
        std::vector<Stretch> track;
        // Below zero, so that a first frame at time 0 passes the order check.
        double last = -1;
        for (const Out& o : out) {
            for (std::size_t i = 0; i < o.times.size(); ++i) {
                // The tolerance is just under half a frame (about 1.04e-5 s), so a shift by even
                // one frame fails.
                ASSERT_NEAR(o.times[i], o.from + i / rate, 1e-5) << "a frame out of place";
                // Half a frame of advance is asked for: the next frame, a whole one later, passes,
                // while a repeated one fails. Gaps are allowed, as when the old device went and
                // the new sound starts at 0.5.
                ASSERT_GT(o.times[i], last + 0.5 / rate) << "a frame twice or out of order at " << o.times[i];
                last = o.times[i];
            }
            const double to = o.from + o.times.size() / rate;
            // Buffers of one stream that follow on within 1.5 frames count as one stretch, so the
            // expected track doesn't depend on how the sound was cut into buffers.
            if (!track.empty() && track.back().stream == o.stream && std::abs(track.back().to - o.from) < 1.5 / rate)
                track.back().to = to;
            else
                track.push_back({o.stream, o.from, to});
        }
        ASSERT_EQ(track.size(), c.track.size());
        for (std::size_t i = 0; i < track.size(); ++i) {
            EXPECT_EQ(track[i].stream, c.track[i].stream) << "stretch " << i;
            // A cut can only fall on a whole frame, and 0.123456 s is frame 5925.888, so the edges
            // may be off by up to 1.5 frames.
            EXPECT_NEAR(track[i].from, c.track[i].from, 1.5 / rate) << "stretch " << i;
            EXPECT_NEAR(track[i].to, c.track[i].to, 1.5 / rate) << "stretch " << i;
        }
    }
}

}  // namespace
}  // namespace quillora::audio
