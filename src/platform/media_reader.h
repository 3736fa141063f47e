#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/pcm_buffer.h"

namespace quillora::audio {

// What a quick look at a media file tells without decoding.
struct MediaProbe {
    double duration = 0;  // seconds; 0 when unknown
    int audioTracks = 0;  // audio streams only
};

// Reads the sound of an audio or video file through FFmpeg: the best audio stream, decoded to
// 32-bit float planes at the stream's own rate and channel count. Only regular files and real
// audio/video demuxers are accepted (no playlists, concatenation, images or text), and no
// protocol but "file".
class MediaReader {
public:
    // Throws MediaError when the file cannot be opened as media. A file without a decodable
    // audio stream opens, with hasAudio() false.
    explicit MediaReader(const std::filesystem::path& path);
    ~MediaReader();
    MediaReader(const MediaReader&) = delete;
    MediaReader& operator=(const MediaReader&) = delete;

    // Never throws: a file that cannot be opened gives a zero probe.
    static MediaProbe probe(const std::filesystem::path& path);

    int audioTracks() const;
    // An audio stream whose first samples decoded.
    bool hasAudio() const;
    // float32, non-interleaved, the audio stream's rate and channels, also when it holds no
    // samples (rate 0 without an audio stream).
    AudioFormat format() const;
    // The container's own claim, which may be wrong; 0 when unknown.
    double duration() const;
    std::int64_t estimatedFrames() const;
    // Part of the file consumed so far (0 to 1), for progress reports.
    double fractionRead() const;

    // Fills `into` (format() required) with up to `frames` frames from the current position and
    // sets its frame length; fewer only at the end, 0 once the stream is over. Throws MediaError
    // on a read failure (including a file that shrinks while it is read).
    std::uint32_t read(PcmBuffer& into, std::uint32_t frames);
    std::int64_t position() const;  // frames delivered so far (the frame a seek landed on counts)
    // Moves reading to `seconds` into the audio (at least 0) sample-exactly: the decoder starts
    // from a point a little earlier that the container can seek to, and the samples before the
    // target are dropped. Past the end, reading gives nothing. Throws MediaError when the file
    // cannot be read there.
    void seek(double seconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::audio
