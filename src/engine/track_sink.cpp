/*
 * Takes the sound of one track through a fixed path: convert if needed, write to the file, count
 * and measure, then pass it to the live transcriber or keep it until there is one. expectLive()
 * begins the keeping and setLive() ends it under the same lock that consumeLocked() holds, so the
 * kept sound reaches the transcriber before any newer buffer. After close() the file pointer is
 * empty and new buffers are ignored, while the counters can still be read.
 */
#include "engine/track_sink.h"

#include <algorithm>
#include <cmath>

namespace quillora {

TrackSink::TrackSink(std::filesystem::path path)
    : path_(std::move(path)), file_(AudioTools::newRecordingFile(path_)) {}

TrackSink::~TrackSink() = default;

void TrackSink::expectLive() {
    std::lock_guard guard(lock_);
    // With a transcriber already attached there is nothing to keep sound for.
    if (!live_) awaitingLive_ = true;
}

void TrackSink::setLive(LiveTranscriber* live) {
    std::lock_guard guard(lock_);
    if (live && awaitingLive_) {
        const audio::AudioFormat& format = AudioTools::recordFormat();
        // The dropped frames were the oldest, so their silence goes in first and what follows
        // keeps its place in time. With 12000 frames dropped, the loop hands over 4800, 4800 and
        // 2400.
        if (keptDropped_ > 0) {
            liveMissed_ = true;
            if (auto silence = audio::PcmBuffer::make(format, 4800)) {  // zeroed when made
                for (std::int64_t left = keptDropped_; left > 0; left -= silence->capacity()) {
                    silence->setFrameLength(static_cast<std::uint32_t>(std::min<std::int64_t>(left, silence->capacity())));
                    live->append(*silence);
                }
            }
        }
        for (const auto& buffer : kept_) live->append(*buffer);
    }
    kept_.clear();
    // `keptDropped_` must be cleared too, or a later round of expectLive() and setLive() would
    // hand over this round's silence again. `liveMissed_` stays set.
    keptFrames_ = keptDropped_ = 0;
    awaitingLive_ = false;
    live_ = live;
}

bool TrackSink::liveMissedSound() const {
    std::lock_guard guard(lock_);
    return liveMissed_;
}

void TrackSink::consume(const audio::PcmBuffer& buffer) {
    // Runs inside the sound server's callbacks: nothing may leave it by an exception (a buffer
    // that cannot be copied or converted for lack of memory is simply dropped).
    try {
        consumeLocked(buffer, std::nullopt);
    } catch (...) {
    }
}

void TrackSink::consume(const audio::PcmBuffer& buffer, Clock::time_point began) {
    try {
        consumeLocked(buffer, began);
    } catch (...) {
    }
}

void TrackSink::consumeLocked(const audio::PcmBuffer& buffer, std::optional<Clock::time_point> began) {
    std::lock_guard guard(lock_);
    // Sound that arrives during a pause is neither written nor counted, so seconds() measures the
    // file and not the time passed.
    if (!file_ || paused_ || buffer.frameLength() == 0) return;

    const audio::PcmBuffer* chosen = &buffer;
    if (!(buffer.format() == AudioTools::recordFormat())) {
        // The source's format may change in mid-take; the converter is made anew only then.
        if (!converter_ || !(converter_->from() == buffer.format()))
            converter_ = AudioTools::Converter::make(buffer.format(), AudioTools::recordFormat());
        if (!converter_) return;
        // One output buffer for the whole take: fresh memory for every buffer costs more than
        // the conversion.
        const auto capacity = AudioTools::Converter::outputCapacity(buffer.frameLength(), buffer.format().sampleRate,
                                                                    AudioTools::recordFormat().sampleRate);
        if (!capacity) return;
        if (!converted_ || converted_->capacity() < *capacity)
            converted_ = audio::PcmBuffer::make(AudioTools::recordFormat(), *capacity);
        if (!converted_ || !converter_->convert(buffer, *converted_)) return;
        chosen = converted_.get();
    }
    const float* samples = chosen->floatChannel(0);
    if (!samples) return;

    const auto now = Clock::now();
    // Set once and before the write, so it stands even if that write fails.
    if (!firstBuffer_) firstBuffer_ = began.value_or(now);
    try {
        file_->write(*chosen);
    } catch (...) {
        // The flag stays set, yet later buffers are still tried. The failed one is left out of the
        // count, the level and the transcriber's sound.
        writeFailed_ = true;
        return;
    }
    const std::uint32_t n = chosen->frameLength();
    frames_ += n;
    double sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    // Four times the root mean square, capped at 1: an RMS of 0.1 gives 0.4, and 0.25 or more
    // gives a full level.
    level_ = n == 0 ? 0.0f : static_cast<float>(std::min(1.0, 4.0 * std::sqrt(sum / n)));
    lastWrite_ = now;
    if (live_) {
        live_->append(*chosen);
    } else if (awaitingLive_) {
        // A copy is needed because `chosen` points either to the caller's buffer or to
        // `converted_`, which the next conversion overwrites.
        if (auto copy = chosen->copy()) {
            keptFrames_ += copy->frameLength();
            kept_.push_back(std::move(copy));
        }
        // 120 s at 48000 frames a second is 5,760,000 frames. Whole buffers leave from the front,
        // so slightly less than the limit may remain.
        const auto limit = static_cast<std::int64_t>(keptForLive.count() * 48000);
        while (keptFrames_ > limit && !kept_.empty()) {
            keptFrames_ -= kept_.front()->frameLength();
            keptDropped_ += kept_.front()->frameLength();
            kept_.pop_front();
        }
    }
}

void TrackSink::setPaused(bool paused) {
    std::lock_guard guard(lock_);
    paused_ = paused;
}

bool TrackSink::paused() const {
    std::lock_guard guard(lock_);
    return paused_;
}

double TrackSink::seconds() const {
    std::lock_guard guard(lock_);
    return static_cast<double>(frames_) / 48000.0;
}

std::int64_t TrackSink::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

float TrackSink::level() const {
    std::lock_guard guard(lock_);
    // `lastWrite_` moves only with a successful write, so the level also falls to 0 during a
    // pause.
    if (frames_ == 0 || Clock::now() - lastWrite_ > staleAfter) return 0;
    return level_;
}

std::optional<TrackSink::Clock::time_point> TrackSink::firstBuffer() const {
    std::lock_guard guard(lock_);
    return firstBuffer_;
}

bool TrackSink::writeFailed() const {
    std::lock_guard guard(lock_);
    return writeFailed_;
}

void TrackSink::close() {
    std::unique_ptr<audio::TrackFileWriter> file;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock but closed outside it, so an audio thread in consume() does not
        // wait for the file to be completed. A second close() finds nothing to do.
        file = std::move(file_);
    }
    if (file) file->close();
}

}  // namespace quillora
