#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/audio_tools.h"
#include "engine/live_transcriber.h"
#include "platform/pcm_buffer.h"
#include "platform/track_file_writer.h"

namespace quillora {

// The writer of one track of a recording: converts each buffer to the record format, appends it
// to the crash-safe track file, measures the level and feeds the live transcriber. Fed on an
// audio thread, read and closed on the main thread; every field sits under one lock.
class TrackSink {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the track file (AudioTools::newRecordingFile); its error passes through unchanged.
    explicit TrackSink(std::filesystem::path path);
    ~TrackSink();
    TrackSink(const TrackSink&) = delete;
    TrackSink& operator=(const TrackSink&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Attaches the prepared live transcriber. The sink does not own it.
    void setLive(LiveTranscriber* live);
    // One buffer in any float format, on the delivering thread. Never throws.
    void consume(const audio::PcmBuffer& buffer);

    void setPaused(bool paused);
    bool paused() const;
    // frames ÷ 48000.
    double seconds() const;
    std::int64_t frames() const;
    // The level of the last buffer written; 0 once that buffer is older than `staleAfter`
    // (a suspended or unplugged source must not freeze the bar showing signal).
    float level() const;
    // When the first usable buffer arrived, on the monotonic clock.
    std::optional<Clock::time_point> firstBuffer() const;
    bool writeFailed() const;
    // Lets go of the track file (which completes it); later buffers are ignored.
    void close();

    static constexpr auto staleAfter = std::chrono::milliseconds(500);

private:
    void consumeLocked(const audio::PcmBuffer& buffer);

    const std::filesystem::path path_;
    mutable std::mutex lock_;
    std::unique_ptr<audio::TrackFileWriter> file_;
    std::unique_ptr<AudioTools::Converter> converter_;
    std::int64_t frames_ = 0;
    bool paused_ = false;
    LiveTranscriber* live_ = nullptr;
    std::optional<Clock::time_point> firstBuffer_;
    Clock::time_point lastWrite_{};
    float level_ = 0;
    bool writeFailed_ = false;
};

}  // namespace quillora
