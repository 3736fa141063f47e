#include "engine/capture_gap_filler.h"

#include <algorithm>
#include <cmath>

#include "engine/audio_tools.h"
#include "engine/track_sink.h"

namespace quillora {

double CaptureGapFiller::deliver(const audio::PcmBuffer& buffer, Clock::time_point began, TrackSink& sink,
                                 std::optional<Clock::time_point> arrived) {
    std::lock_guard guard(mutex_);
    return deliverLocked(buffer, began, sink, arrived);
}

double CaptureGapFiller::deliverLocked(const audio::PcmBuffer& buffer, Clock::time_point began, TrackSink& sink,
                                       std::optional<Clock::time_point> arrived) {
    const double length = buffer.seconds();
    const Clock::time_point now = arrived.value_or(Clock::now());
    const double sinceLast = lastArrival_ ? std::chrono::duration<double>(now - *lastArrival_).count() : 0;
    lastArrival_ = now;
    double filled = 0;
    const double behindStart = anchor_ && leadIn_ ? std::chrono::duration<double>(began - *anchor_).count() : 0;
    if (!anchor_ || (leadIn_ && behindStart <= std::chrono::duration<double>(tolerance).count())) {
        // The track begins with this buffer: no gap before it worth filling.
        if (end_ && *end_ <= began) return 0;  // after the take
        anchor_ = began;
        first_ = began;
    } else {
        if (!first_) first_ = anchor_;
        const double behind = std::chrono::duration<double>(began - *anchor_).count() - position_;
        if (behind > std::chrono::duration<double>(tolerance).count()) {
            filled = std::min({behind, double(maxFill.count()), sinceLast + double(arrivalSlack.count())});
            if (const auto left = room()) filled = std::clamp(*left, 0.0, filled);
            fill(filled, *anchor_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(position_)),
                 sink);
            position_ += filled;
            count(filled);
            // Beyond the longest fill the track stays short; measure the next gap from here.
            if (behind > filled) *anchor_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(behind - filled));
        } else if (behind < 0) {
            // Sound that came early shows the anchor was late (a device whose clock runs fast).
            *anchor_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(behind));
        }
    }
    leadIn_ = false;
    if (const auto left = room()) {
        // The take ended within this buffer (or before it): what sounded after is not kept.
        const auto keep = static_cast<std::int64_t>(std::llround(*left * buffer.format().sampleRate));
        if (keep <= 0) return filled;
        if (keep < std::int64_t(buffer.frameLength())) {
            if (auto part = buffer.copy()) {
                part->setFrameLength(static_cast<std::uint32_t>(keep));
                sink.consume(*part, began);
                position_ += part->seconds();
            }
            return filled;
        }
    }
    sink.consume(buffer, began);
    position_ += length;
    return filled;
}

CaptureGapFiller::Clock::time_point CaptureGapFiller::endAt(Clock::time_point end) {
    std::lock_guard guard(mutex_);
    if (first_ && !leadIn_)
        end = std::max(end, *first_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(position_)));
    if (end_) end = std::max(end, *end_);
    end_ = end;
    return end;
}

double CaptureGapFiller::finish(TrackSink& sink) {
    std::lock_guard guard(mutex_);
    const auto left = room();
    // A capture that never delivered leaves its track empty.
    if (!left || leadIn_ || *left * AudioTools::recordFormat().sampleRate < 1) return 0;
    const double seconds = std::min(*left, double(maxFill.count()));
    fill(seconds, *first_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(position_)), sink);
    position_ += seconds;
    count(seconds);
    return seconds;
}

std::optional<double> CaptureGapFiller::room() const {
    // By where the track began: sound that came early (overlapping what came before) and fills
    // cut short moved the anchor, but the track still lasts from its start to the end.
    if (!end_ || !first_) return std::nullopt;
    return std::chrono::duration<double>(*end_ - *first_).count() - position_;
}

void CaptureGapFiller::count(double seconds) {
    filled_.store(filled_.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
}

void CaptureGapFiller::reset() {
    std::lock_guard guard(mutex_);
    anchor_.reset();
    first_.reset();
    end_.reset();
    lastArrival_.reset();
    leadIn_ = false;
    position_ = 0;
    filled_ = 0;
}

void CaptureGapFiller::startAt(Clock::time_point start) {
    reset();
    std::lock_guard guard(mutex_);
    anchor_ = start;
    lastArrival_ = start;
    leadIn_ = true;
}

void CaptureGapFiller::fill(double seconds, Clock::time_point from, TrackSink& sink) {
    const audio::AudioFormat& format = AudioTools::recordFormat();
    const auto chunk = static_cast<std::uint32_t>(format.sampleRate / 10);
    if (!silence_) silence_ = audio::PcmBuffer::make(format, chunk);  // zeroed when made
    if (!silence_) return;
    auto frames = static_cast<std::int64_t>(std::llround(seconds * format.sampleRate));
    std::int64_t done = 0;
    while (frames > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, chunk));
        silence_->setFrameLength(n);
        // Timed, so that silence at the very start is where the track begins.
        sink.consume(*silence_, from + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(double(done) / format.sampleRate)));
        frames -= n;
        done += n;
    }
}

}  // namespace quillora
