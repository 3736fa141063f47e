#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/pcm_buffer.h"

namespace quillora::audio {

// When a record stream's frames sounded, by the stream's own clock: readings of the server's
// clock give the moment frame 0 sounded (the origin), and frame n sounded n frames after it.
//
// A reading taken before the server has written any sound into the stream is only its forecast
// of when the first sound will come, made from the output's latency: an idle output that
// re-renders what it had rendered ahead moves that forecast by a tenth of a second and back,
// while the sound then comes when first forecast. So buffers wait until a reading made after
// sound came measures the clock, and only such readings can move it later: a forecast that
// stepped is no lost time, and no silence goes into the track for it.
class StreamClock {
public:
    using Clock = std::chrono::steady_clock;
    using DeliverFn = std::function<void(const PcmBuffer&, Clock::time_point began)>;

    // Two measured readings that differ by more than this are a jump, taken only once a second
    // reading confirms it (a reading can race the device catching up).
    static constexpr std::chrono::milliseconds jitter{40};
    // At most this much sound waits for its first measured reading; then it goes by the
    // forecast rather than hold up the track.
    static constexpr std::chrono::milliseconds holdLimit{1000};

    explicit StreamClock(double sampleRate) : rate_(sampleRate) {}

    // A reading: frame 0 sounded at `origin` (seconds on the monotonic clock). `measured` when
    // the server had written sound into the stream when it took it. Held buffers a measured
    // reading settles go to `deliver`. True when another reading should be asked for at once.
    bool reading(double origin, bool measured, const DeliverFn& deliver);
    // `buffer` holds the stream's frames from `from`; `read` frames have been read in all. It
    // goes to `deliver` with its time, or waits for the first measured reading.
    void buffer(const PcmBuffer& buffer, std::int64_t from, std::int64_t read, const DeliverFn& deliver);
    // Hands over whatever waits, by the best clock there is (the stream stops or pauses), and
    // holds nothing from then on.
    void release(std::int64_t read, const DeliverFn& deliver);
    // A reading made after sound came has set the clock.
    bool measured() const { return measured_; }

private:
    Clock::time_point timeOf(std::int64_t frame, std::int64_t read) const;
    void flush(std::int64_t read, const DeliverFn& deliver);

    double rate_;
    std::optional<double> origin_;     // from the last trusted reading
    std::optional<double> candidate_;  // a jump waiting for its confirmation
    bool measured_ = false;
    bool holding_ = true;
    bool stamped_ = false;  // some buffer went out with its time
    struct Held {
        std::unique_ptr<PcmBuffer> buffer;
        std::int64_t from;
    };
    std::vector<Held> held_;
    std::int64_t heldFrames_ = 0;
    std::int64_t read_ = 0;  // frames read when the last buffer came
};

}  // namespace quillora::audio
