#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/pcm_buffer.h"

namespace quillora {

class TrackSink;

// Keeps a captured track in step with the monotonic clock. A source that delivers nothing for a
// while (a suspended output, a reconnect to another output) would otherwise pull everything after
// the gap earlier than it sounded, out of line with the microphone's track: the measured gap is
// written as silence first, up to `maxFill` per gap.
class CaptureGapFiller {
public:
    using Clock = std::chrono::steady_clock;
    // Delivery jitter that is no gap (buffers come about every 85 ms).
    static constexpr std::chrono::milliseconds tolerance{150};
    static constexpr std::chrono::seconds maxFill{10};

    // Hands `buffer`, whose last frame arrived at `arrived`, to `sink`, after the silence that
    // the time since the previous buffer calls for. Returns the seconds of silence written.
    double deliver(const audio::PcmBuffer& buffer, Clock::time_point arrived, TrackSink& sink);
    // Forgets the previous buffers (a new capture).
    void reset();

private:
    void fill(double seconds, TrackSink& sink);

    std::optional<Clock::time_point> anchor_;  // when the first delivered frame sounded
    double position_ = 0;                      // seconds delivered since the anchor, silence included
    std::unique_ptr<audio::PcmBuffer> silence_;
};

}  // namespace quillora
