#include "platform/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace quillora::audio {
namespace {

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// After the fragment size changed, arrivals settle into their new pattern for this long.
constexpr double settling = 2.0;

}  // namespace

bool StreamClock::reading(double origin, bool measured, double at, const DeliverFn& deliver) {
    if (!measured) {
        // A forecast only stands in until sound comes; one answered after that is stale.
        if (!measured_ && read_ == 0) origin_ = origin;
        return false;
    }
    const double tolerance = seconds(jitter);
    if (!measured_ && !stamped_) {
        // The first measurement: the held buffers go by it, whatever the forecast said.
        measured_ = true;
        origin_ = origin;
        estimate_ = origin;
        estimateAt_ = at;
        floor_.reset();
        flush(read_, deliver);
        return false;
    }
    measured_ = true;
    // A source that renders ahead reads early by as much as it has rendered, never late: the
    // latest reading is the best, and it may only sink as slowly as a device's clock drifts.
    estimate_ = estimate_ ? std::max(origin, *estimate_ - driftPerSecond * std::max(0.0, at - estimateAt_)) : origin;
    estimateAt_ = at;
    if (!origin_) origin_ = origin;
    if (check_) {
        // Sound came late: frames were lost only if the server's clock moved by as much.
        const double moved = origin - *origin_;
        if (moved <= tolerance || check_->shift < moved - tolerance) {
            // Merely late (the reader was held up, or the reading is one made early): the
            // arrivals keep their new level until earlier ones bring it down again.
            floor_ = *floor_ + check_->shift;
            check_.reset();
            flush(read_, deliver);
            return false;
        }
        if (!check_->first || std::abs(origin - *check_->first) > tolerance) {
            // One reading can race the device catching up: a second one must agree.
            check_->first = origin;
            return true;
        }
        settle(origin);
        estimate_ = origin;
        check_.reset();
        flush(read_, deliver);
        return false;
    }
    // Small steps follow the device's drift.
    if (std::abs(*estimate_ - *origin_) <= tolerance) settle(*estimate_);
    return false;
}

bool StreamClock::arrived(std::int64_t read, double at, const DeliverFn& deliver) {
    lastArrival_ = at;
    if (heldSince_ && at - *heldSince_ >= seconds(holdLimit)) {
        // No reading came in time: the sound goes by the clock there is.
        if (!measured_) holding_ = false;
        if (check_) floor_ = *floor_ + check_->shift;
        check_.reset();
        flush(read_, deliver);
    }
    if (!measured_ || !origin_) return false;
    const double level = at - double(read) / rate_;
    if (check_) {
        // A reader that was held up gets its backlog in one go, the last of it back in step;
        // after lost frames every arrival stays late.
        check_->shift = std::min(check_->shift, level - *floor_);
        if (check_->shift <= seconds(jitter)) {
            check_.reset();
            flush(read_, deliver);
        }
        return false;
    }
    if (restarting_) {
        restarting_ = false;
        restartAt_ = at;
    }
    if (restartAt_ && at - *restartAt_ < settling) {
        floor_ = level;
        return false;
    }
    restartAt_.reset();
    if (!floor_) {
        floor_ = level;
        return false;
    }
    const double shift = level - *floor_;
    if (shift > seconds(jitter)) {
        check_ = Check{shift, {}};
        return true;
    }
    floor_ = std::min(*floor_, level);
    return false;
}

void StreamClock::buffer(const PcmBuffer& buffer, std::int64_t from, std::int64_t read, const DeliverFn& deliver) {
    read_ = read;
    if ((holding_ && !measured_) || check_) {
        if (auto copy = keep(buffer)) {
            if (!heldSince_) heldSince_ = lastArrival_;
            held_.push_back({std::move(copy), from});
            return;
        }
    }
    send(buffer, from, read, deliver);
}

void StreamClock::release(std::int64_t read, const DeliverFn& deliver) {
    holding_ = false;
    if (check_ && floor_) floor_ = *floor_ + check_->shift;
    check_.reset();
    flush(read, deliver);
}

void StreamClock::restartArrivals() {
    restarting_ = true;
    floor_.reset();
}

bool StreamClock::reachedEnd(std::int64_t read) const {
    if (!end_ || !origin_ || !measured_) return true;
    return timeOf(read, read) >= *end_;
}

void StreamClock::settle(double origin) {
    // The arrivals' level moves with the origin: frames lost make the later ones arrive later.
    if (origin_ && floor_) *floor_ += origin - *origin_;
    origin_ = origin;
}

void StreamClock::flush(std::int64_t read, const DeliverFn& deliver) {
    std::vector<Held> held = std::move(held_);
    held_.clear();
    heldSince_.reset();
    for (Held& h : held) {
        send(*h.buffer, h.from, read, deliver);
        spare_.push_back(std::move(h.buffer));
    }
}

// A copy in memory that held sound before: sound is held over and over while a stream's
// arrivals are judged, and fresh memory for each buffer costs more than the copying.
std::unique_ptr<PcmBuffer> StreamClock::keep(const PcmBuffer& buffer) {
    while (!spare_.empty()) {
        std::unique_ptr<PcmBuffer> spare = std::move(spare_.back());
        spare_.pop_back();
        if (spare->assign(buffer)) return spare;
    }
    return buffer.copy();
}

void StreamClock::send(const PcmBuffer& buffer, std::int64_t from, std::int64_t read, const DeliverFn& deliver) {
    stamped_ = true;
    if (deliver) deliver(buffer, timeOf(from, read));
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
