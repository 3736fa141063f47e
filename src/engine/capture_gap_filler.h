#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>

#include "platform/pcm_buffer.h"

namespace quillora {

class TrackSink;

// Keeps a captured track in step with the monotonic clock. A source that delivers nothing for a
// while (a suspended device, a switch to another device, a sound server that was away) would
// otherwise pull everything after the gap earlier than it sounded, out of line with the other
// track: the missing time is written as silence first, up to `maxFill` per gap. The times are
// those the source stamps by its own clock, so sound that merely arrives late (a backlog after
// the reader was held up) is no gap.
class CaptureGapFiller {
public:
    using Clock = std::chrono::steady_clock;
    // Less than this is the clock's own jitter, no gap.
    static constexpr std::chrono::milliseconds tolerance{100};
    static constexpr std::chrono::seconds maxFill{600};

    // A gap is never longer than the time between the buffers' arrivals and this: a source
    // whose clock reads wrong cannot fill the track with silence that never passed.
    static constexpr std::chrono::seconds arrivalSlack{1};

    // Hands `buffer`, whose first frame sounded at `began` and which arrived at `arrived` (now
    // when not given), to `sink`, after the silence that the time since the previous buffer
    // calls for. Returns the seconds of silence written.
    double deliver(const audio::PcmBuffer& buffer, Clock::time_point began, TrackSink& sink,
                   std::optional<Clock::time_point> arrived = std::nullopt);
    // The seconds of silence written so far; from any thread.
    double filled() const { return filled_.load(std::memory_order_relaxed); }
    // Forgets the previous buffers (a new capture).
    void reset();
    // A new capture whose track starts at `start`: the time until its first sound (a device
    // that delivers only once it runs, an idle output that has nothing rendered) is written as
    // silence before it, by the same rule as a gap, so the track starts at once and keeps its
    // timing.
    void startAt(Clock::time_point start);
    // The take ends at `end`, or where the track already reaches if that is later (a source
    // that renders ahead delivers sound before it sounds): sound after it is not written, and
    // the end is returned. An end only moves later. From any thread.
    Clock::time_point endAt(Clock::time_point end);
    // Once the source has stopped: the time from its last sound up to the end is written as
    // silence, by the same rule as a gap, so the track lasts until the end of the take (a
    // capture that never delivered stays empty). Returns the seconds written.
    double finish(TrackSink& sink);

private:
    void fill(double seconds, Clock::time_point from, TrackSink& sink);
    // Seconds from the track's present end to the take's end; none without an end.
    std::optional<double> room() const;
    void count(double seconds);
    double deliverLocked(const audio::PcmBuffer& buffer, Clock::time_point began, TrackSink& sink,
                         std::optional<Clock::time_point> arrived);

    std::optional<Clock::time_point> anchor_;  // when the first delivered frame sounded
    std::optional<Clock::time_point> first_;   // when the track began (the anchor before it moved)
    double position_ = 0;                      // seconds delivered since the anchor, silence included
    std::atomic<double> filled_{0};
    std::optional<Clock::time_point> lastArrival_;
    bool leadIn_ = false;  // the anchor is the capture's start, the first buffer yet to come
    std::unique_ptr<audio::PcmBuffer> silence_;
    std::optional<Clock::time_point> end_;
    // Guards the above against endAt() from another thread; taken once per buffer.
    mutable std::mutex mutex_;
};

}  // namespace quillora
