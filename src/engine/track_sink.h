#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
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

    // A live transcriber is being prepared while the sound already comes in: from now until
    // setLive() the sink keeps what it writes for it (up to `keptForLive`; beyond, the oldest
    // gives way and the transcriber is handed silence in its place).
    void expectLive();
    // Attaches the prepared live transcriber, handing it first, in order, what was kept for it;
    // none forgets what was kept. The sink does not own it.
    void setLive(LiveTranscriber* live);
    // Whether the transcriber was handed silence for sound it was kept waiting too long for.
    bool liveMissedSound() const;
    static constexpr std::chrono::seconds keptForLive{120};
    // One buffer in any float format, on the delivering thread. Never throws.
    void consume(const audio::PcmBuffer& buffer);
    // The same for a buffer whose first frame sounded at `began` (by the source's own clock),
    // which is then the first-buffer time if none is known yet.
    void consume(const audio::PcmBuffer& buffer, Clock::time_point began);

    void setPaused(bool paused);
    bool paused() const;
    // frames ÷ 48000.
    double seconds() const;
    std::int64_t frames() const;
    // The level of the last buffer written; 0 once that buffer is older than `staleAfter`
    // (a suspended or unplugged source must not freeze the bar showing signal).
    float level() const;
    // When the first usable buffer arrived (or, when its source says, when its first frame
    // sounded), on the monotonic clock.
    std::optional<Clock::time_point> firstBuffer() const;
    bool writeFailed() const;
    // Lets go of the track file (which completes it); later buffers are ignored.
    void close();

    static constexpr auto staleAfter = std::chrono::milliseconds(500);

private:
    void consumeLocked(const audio::PcmBuffer& buffer, std::optional<Clock::time_point> began);

    const std::filesystem::path path_;
    mutable std::mutex lock_;
    std::unique_ptr<audio::TrackFileWriter> file_;
    std::unique_ptr<AudioTools::Converter> converter_;
    std::unique_ptr<audio::PcmBuffer> converted_;  // the converter's output, reused
    std::int64_t frames_ = 0;
    bool paused_ = false;
    LiveTranscriber* live_ = nullptr;
    bool awaitingLive_ = false;
    std::deque<std::unique_ptr<audio::PcmBuffer>> kept_;  // for the transcriber being prepared
    std::int64_t keptFrames_ = 0;
    std::int64_t keptDropped_ = 0;  // frames that gave way, handed over as silence
    bool liveMissed_ = false;
    std::optional<Clock::time_point> firstBuffer_;
    Clock::time_point lastWrite_{};
    float level_ = 0;
    bool writeFailed_ = false;
};

}  // namespace quillora
