#include "platform/stream_clock.h"

#include <cmath>

namespace quillora::audio {

bool StreamClock::reading(double origin, bool measured, const DeliverFn& deliver) {
    if (!measured) {
        // A forecast only stands in until sound comes; one answered after that is stale.
        if (!measured_ && read_ == 0) origin_ = origin;
        return false;
    }
    if (!measured_ && !stamped_) {
        // The first measurement: the held buffers go by it, whatever the forecast said.
        measured_ = true;
        origin_ = origin;
        flush(read_, deliver);
        return false;
    }
    measured_ = true;
    const double tolerance = std::chrono::duration<double>(jitter).count();
    if (!origin_ || std::abs(origin - *origin_) <= tolerance || (candidate_ && std::abs(origin - *candidate_) <= tolerance)) {
        origin_ = origin;
        candidate_.reset();
        return false;
    }
    candidate_ = origin;
    return true;
}

void StreamClock::buffer(const PcmBuffer& buffer, std::int64_t from, std::int64_t read, const DeliverFn& deliver) {
    read_ = read;
    if (holding_ && !measured_) {
        if (auto copy = buffer.copy()) {
            heldFrames_ += copy->frameLength();
            held_.push_back({std::move(copy), from});
            if (double(heldFrames_) >= std::chrono::duration<double>(holdLimit).count() * rate_) release(read, deliver);
            return;
        }
    }
    stamped_ = true;
    if (deliver) deliver(buffer, timeOf(from, read));
}

void StreamClock::release(std::int64_t read, const DeliverFn& deliver) {
    holding_ = false;
    flush(read, deliver);
}

void StreamClock::flush(std::int64_t read, const DeliverFn& deliver) {
    if (!held_.empty()) stamped_ = true;
    for (const Held& h : held_)
        if (deliver) deliver(*h.buffer, timeOf(h.from, read));
    held_.clear();
    heldFrames_ = 0;
}

StreamClock::Clock::time_point StreamClock::timeOf(std::int64_t frame, std::int64_t read) const {
    if (!origin_) {
        // No reading of the stream's clock yet (it comes within milliseconds of the start): the
        // frames just read sounded up to now.
        const double back = double(read - frame) / rate_;
        return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(back));
    }
    const double at = *origin_ + double(frame) / rate_;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
}

}  // namespace quillora::audio
