#include "engine/track_sink.h"

#include <algorithm>
#include <cmath>

namespace quillora {

TrackSink::TrackSink(std::filesystem::path path)
    : path_(std::move(path)), file_(AudioTools::newRecordingFile(path_)) {}

TrackSink::~TrackSink() = default;

void TrackSink::setLive(LiveTranscriber* live) {
    std::lock_guard guard(lock_);
    live_ = live;
}

void TrackSink::consume(const audio::PcmBuffer& buffer) {
    // Runs inside the sound server's callbacks: nothing may leave it by an exception (a buffer
    // that cannot be copied or converted for lack of memory is simply dropped).
    try {
        consumeLocked(buffer);
    } catch (...) {
    }
}

void TrackSink::consumeLocked(const audio::PcmBuffer& buffer) {
    std::lock_guard guard(lock_);
    if (!file_ || paused_ || buffer.frameLength() == 0) return;

    const audio::PcmBuffer* chosen = &buffer;
    std::unique_ptr<audio::PcmBuffer> converted;
    if (!(buffer.format() == AudioTools::recordFormat())) {
        if (!converter_ || !(converter_->from() == buffer.format()))
            converter_ = AudioTools::Converter::make(buffer.format(), AudioTools::recordFormat());
        if (!converter_) return;
        converted = converter_->convert(buffer);
        if (!converted) return;
        chosen = converted.get();
    }
    const float* samples = chosen->floatChannel(0);
    if (!samples) return;

    const auto now = Clock::now();
    if (!firstBuffer_) firstBuffer_ = now;
    try {
        file_->write(*chosen);
    } catch (...) {
        writeFailed_ = true;
        return;
    }
    const std::uint32_t n = chosen->frameLength();
    frames_ += n;
    double sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    level_ = n == 0 ? 0.0f : static_cast<float>(std::min(1.0, 4.0 * std::sqrt(sum / n)));
    lastWrite_ = now;
    if (live_) live_->append(*chosen);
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
        file = std::move(file_);
    }
    if (file) file->close();
}

}  // namespace quillora
