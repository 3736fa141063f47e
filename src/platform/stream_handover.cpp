/*
 * Joins the sound of two record streams into one timeline by trimming buffers at a cut. current()
 * passes on the active stream's sound, next() holds copies of the coming stream's, and takeOver()
 * replays those through current(). The object has no lock, so calls on it must not overlap.
 */
#include "platform/stream_handover.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillora::audio {
namespace {

using Clock = StreamHandover::Clock;

Clock::duration span(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::time_point endOf(const PcmBuffer& buffer, Clock::time_point began) { return began + span(buffer.seconds()); }

// The frames of `buffer` that sounded in [from, until) go to `deliver`, with their own time.
void sendPart(const PcmBuffer& buffer, Clock::time_point began, std::optional<Clock::time_point> from,
              std::optional<Clock::time_point> until, const StreamHandover::DeliverFn& deliver) {
    const double rate = buffer.format().sampleRate;
    const auto frameAt = [&](Clock::time_point t) {
        const double frames = std::chrono::duration<double>(t - began).count() * rate;
        // At 16000 Hz, a moment 50 ms after the start is frame 800; moments outside the buffer
        // clamp to 0 or its length.
        return static_cast<std::int64_t>(std::clamp(std::llround(frames), 0LL, static_cast<long long>(buffer.frameLength())));
    };
    const std::int64_t first = from ? frameAt(*from) : 0;
    const std::int64_t last = until ? frameAt(*until) : buffer.frameLength();
    if (last <= first) return;
    if (first == 0 && last == buffer.frameLength()) {
        deliver(buffer, began);
        return;
    }
    auto part = PcmBuffer::make(buffer.format(), static_cast<std::uint32_t>(last - first));
    if (!part) return;
    const std::size_t sample = bytesPerSample(buffer.format().sample);
    for (int c = 0; c < buffer.format().channels; ++c)
        std::memcpy(part->bytes(c), buffer.bytes(c) + std::size_t(first) * sample, std::size_t(last - first) * sample);
    part->setFrameLength(static_cast<std::uint32_t>(last - first));
    // The time comes from the rounded frame, so it matches the first sample copied.
    deliver(*part, began + span(double(first) / rate));
}

}  // namespace

void StreamHandover::current(const PcmBuffer& buffer, Clock::time_point began, const DeliverFn& deliver) {
    const Clock::time_point end = endOf(buffer, began);
    std::optional<Clock::time_point> from;
    if (from_) {
        if (began >= *from_)
            from_.reset();  // the new stream's sound has moved past what went out before it
        else
            from = from_;
    }
    if (!cut_ || began < *cut_) {
        sendPart(buffer, began, from, cut_, deliver);
        reached_ = reached_ ? std::max(*reached_, end) : end;
    } else {
        // Sound the stream that takes over has too: the old stream has given all it should.
        reached_ = reached_ ? std::max(*reached_, end) : end;
    }
}

void StreamHandover::next(const PcmBuffer& buffer, Clock::time_point began) {
    // Only the first buffer sets the cut: if the old sound reached 10.0 s and the new begins at
    // 9.8 s, it is 10.0 s; beginning at 10.3 s, it is 10.3 s.
    if (!cut_) cut_ = reached_ ? std::max(*reached_, began) : began;
    if (auto copy = buffer.copy()) held_.push_back({std::move(copy), began});
}

void StreamHandover::takeOver(const DeliverFn& deliver) {
    const std::optional<Clock::time_point> start = cut_ ? cut_ : reached_;
    std::vector<Held> held = std::move(held_);
    held_.clear();
    // The cut must go before the replay, or current() would drop the very sound that starts there;
    // from_ then trims what precedes it.
    cut_.reset();
    from_ = start;
    for (const Held& h : held) current(*h.buffer, h.began, deliver);
}

void StreamHandover::abandon() {
    // The limits reached_ and from_ stay, since the stream in use carries on from them.
    held_.clear();
    cut_.reset();
}

void StreamHandover::reset() {
    held_.clear();
    cut_.reset();
    from_.reset();
    reached_.reset();
}

}  // namespace quillora::audio
