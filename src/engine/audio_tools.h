#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "engine/audio_error.h"
#include "platform/aac_writer.h"
#include "platform/pcm_buffer.h"
#include "platform/task.h"
#include "platform/track_file_writer.h"

namespace quillora {

namespace audio {
class SwrConverter;
}

// Everything the system does with sound files. Blocking calls: run them off the main thread
// (quillora::Task); the long ones take a stop token or a `cancelled` question and then throw
// quillora::Cancelled.
namespace AudioTools {

// The internal sample format: 32-bit float, 48 kHz, one channel, non-interleaved.
const audio::AudioFormat& recordFormat();

// Track files: signed 16-bit little-endian integer PCM, 48 kHz, mono.
struct PcmSettings {
    int sampleRate = 48000;
    int channels = 1;
    int bitDepth = 16;
    bool isFloat = false;
    bool isBigEndian = false;
    bool isNonInterleaved = false;
};
const PcmSettings& pcmSettings();
// A meeting's mix: AAC, 48 kHz, mono, 64 kbit/s.
const audio::AacSettings& aacSettings();

// Converts the buffers of one continuous stream (keeps the resampler's state between calls;
// never share one between streams). Several input channels are mixed down, not dropped.
class Converter {
public:
    // None when no converter can be made for the pair.
    static std::unique_ptr<Converter> make(const audio::AudioFormat& from, const audio::AudioFormat& to);
    ~Converter();

    const audio::AudioFormat& from() const { return from_; }
    const audio::AudioFormat& to() const { return to_; }

    // One buffer in the `from` format -> a new buffer in the `to` format; none when the input
    // is empty, is in another format, or nothing came out. Never throws. The last few samples
    // of a resampled stream stay inside (the stream is never flushed).
    std::unique_ptr<audio::PcmBuffer> convert(const audio::PcmBuffer& input);
    // The same into `output` (the `to` format, at least outputCapacity() frames), so that one
    // buffer serves a whole stream; false when nothing came out.
    bool convert(const audio::PcmBuffer& input, audio::PcmBuffer& output);

    // Output capacity for `frames` input frames: frames × toRate ÷ fromRate + 1024, truncated;
    // none when that is not finite or does not fit 32 bits.
    static std::optional<std::uint32_t> outputCapacity(std::uint32_t frames, double fromRate, double toRate);

private:
    Converter(const audio::AudioFormat& from, const audio::AudioFormat& to, std::unique_ptr<audio::SwrConverter> conv);
    audio::AudioFormat from_;
    audio::AudioFormat to_;
    std::unique_ptr<audio::SwrConverter> conv_;
};

// Length of a file's sound in seconds; 0 when it cannot be determined. Never throws.
double duration(const std::filesystem::path& file);

// Receives each chunk and its time offset in seconds. The chunk is valid only during the call.
using DeliverFn = std::function<void(const audio::PcmBuffer& chunk, double offset)>;
using ProgressFn = std::function<void(double fraction)>;
using CancelledFn = std::function<bool()>;

// Reads `file` in half-second chunks, converted to `as`, handing each to `deliver` before the
// next is read. Returns the seconds read. Throws AudioError (unreadable / noAudio),
// Cancelled when `cancelled` answers true before a chunk, and deliver's own errors unchanged.
double read(const std::filesystem::path& file, const audio::AudioFormat& as, const DeliverFn& deliver,
            const ProgressFn& progress = {}, const CancelledFn& cancelled = {});

// Mixes track A and track B (both in the record format when read), B starting `offsetB`
// seconds later, into an AAC file with aacSettings() at `to` (replaced). Throws the platform's
// MediaError, AudioError::cannotWrite, AudioError::unreadable("tracks differ"), Cancelled.
void mix(const std::filesystem::path& a, const std::filesystem::path& b, double offsetB,
         const std::filesystem::path& to, std::stop_token stop = {});

// Makes an M4A copy next to a finished track file and keeps whichever checks out; returns the
// file to reference. Never throws (except Cancelled, which leaves the source).
std::filesystem::path compressRecording(const std::filesystem::path& source, std::stop_token stop = {});

namespace detail {
// Writes the M4A copy of `source` at `destination`; returns the frames written (0: no sound).
using CopyFn = std::function<std::int64_t(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          const std::stop_token& stop)>;
// compressRecording with the copy made by `copy`, so that a short or failed copy can be forced.
std::filesystem::path compressRecording(const std::filesystem::path& source, std::stop_token stop, const CopyFn& copy);
}  // namespace detail

struct Imported {
    double duration = 0;          // seconds of the file written; 0 when it cannot be measured
    std::filesystem::path file;   // `to`, or a sibling copy with the source's own extension
};

// Writes the sound of any audio or video file to `to` (a folder's "audio.m4a") as AAC in M4A
// at the source's rate and channel count (at most 2). Throws AudioError, the platform's
// MediaError, or Cancelled; nothing half-written is left at `to`.
Imported importAudio(const std::filesystem::path& from, const std::filesystem::path& to, std::stop_token stop = {});

// Opens a new track file for writing (replacing any file there): fed with record-format
// buffers, stored as 16-bit PCM. Throws the platform's MediaError.
std::unique_ptr<audio::TrackFileWriter> newRecordingFile(const std::filesystem::path& path);

}  // namespace AudioTools
}  // namespace quillora
