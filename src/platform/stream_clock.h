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
// A stream's frames follow each other without a gap unless the server lost some (a suspended
// device, an overrun). So the origin stays put unless both the server and the arrivals say
// otherwise: frames lost make the sound after them arrive late against the frames before it,
// and a reading then shows the origin moved by as much. Readings alone are not enough: a source
// that renders ahead (the monitor of an output, or a source made from one) has its latency
// reported as none, so its readings come up to a fragment early, which with long fragments is
// seconds. Arrivals alone are not enough either: a reader that was held up gets its backlog late
// but whole.
//
// A reading taken before the server has written any sound into the stream is only its forecast
// of when the first sound will come, so buffers wait for a reading made after sound came.
class StreamClock {
public:
    using Clock = std::chrono::steady_clock;
    using DeliverFn = std::function<void(const PcmBuffer&, Clock::time_point began)>;

    // Readings or arrivals that differ by no more than this are the same clock.
    static constexpr std::chrono::milliseconds jitter{40};
    // Sound waits at most this long (by the monotonic clock) for the reading that settles its
    // time; then it goes by the clock there is.
    static constexpr std::chrono::milliseconds holdLimit{1000};
    // How far per second the best estimate may sink without a reading to hold it up: a device
    // clock slower than the monotonic one drifts far less.
    static constexpr double driftPerSecond = 1e-3;

    explicit StreamClock(double sampleRate) : rate_(sampleRate) {}

    // A reading made at `at` (seconds on the monotonic clock): frame 0 sounded at `origin`.
    // `measured` unless it is a forecast (no sound in the stream yet). Held buffers it settles go
    // to `deliver`. True when another reading should be asked for at once.
    bool reading(double origin, bool measured, double at, const DeliverFn& deliver);
    // Sound arrived at `at`: `read` frames have come in all, this sound included. Call before
    // handing its buffers to buffer(). True when a reading should be asked for at once (the
    // sound came later or earlier than the frames before it say it should).
    bool arrived(std::int64_t read, double at, const DeliverFn& deliver);
    // `buffer` holds the stream's frames from `from`; `read` frames have been read in all. It
    // goes to `deliver` with its time, or waits for the reading that settles its time.
    void buffer(const PcmBuffer& buffer, std::int64_t from, std::int64_t read, const DeliverFn& deliver);
    // Hands over whatever waits, by the best clock there is (the stream stops or pauses), and
    // holds nothing from then on.
    void release(std::int64_t read, const DeliverFn& deliver);
    // The pattern of arrivals changes (another fragment size): arrivals are compared afresh.
    void restartArrivals();
    // Frames that sounded at or after `end` are not handed over.
    void endAt(Clock::time_point end) { end_ = end; }
    // Every frame before the end is among the `read` frames (or there is no end, or no clock to
    // tell).
    bool reachedEnd(std::int64_t read) const;
    // A reading made after sound came has set the clock.
    bool measured() const { return measured_; }
    // The origin the buffers are stamped by (seconds on the monotonic clock), once there is one.
    std::optional<double> origin() const { return origin_; }

private:
    Clock::time_point timeOf(std::int64_t frame, std::int64_t read) const;
    void flush(std::int64_t read, const DeliverFn& deliver);
    void send(const PcmBuffer& buffer, std::int64_t from, std::int64_t read, const DeliverFn& deliver);
    std::unique_ptr<PcmBuffer> keep(const PcmBuffer& buffer);
    void settle(double origin);

    double rate_;
    std::optional<double> origin_;    // the buffers' origin
    std::optional<double> estimate_;  // the latest of the measured readings, sinking slowly
    double estimateAt_ = 0;
    bool measured_ = false;
    bool holding_ = true;   // sound waits for the first measured reading
    bool stamped_ = false;  // some buffer went out with its time
    std::int64_t read_ = 0;  // frames read when the last buffer came

    // Arrivals: `at` − read / rate, which stays put while frames follow each other.
    std::optional<double> floor_;  // the earliest since the origin settled
    // Sound that came out of step waits while readings tell whether frames were lost.
    struct Check {
        double shift;                 // how far the arrivals moved
        std::optional<double> first;  // a reading that agreed, waiting for a second
    };
    std::optional<Check> check_;
    double lastArrival_ = 0;
    bool restarting_ = false;          // the fragment size changes
    std::optional<double> restartAt_;  // the first arrival since

    struct Held {
        std::unique_ptr<PcmBuffer> buffer;
        std::int64_t from;
    };
    std::vector<Held> held_;
    std::vector<std::unique_ptr<PcmBuffer>> spare_;  // held before, to hold again
    std::optional<double> heldSince_;
    std::optional<Clock::time_point> end_;
};

}  // namespace quillora::audio
