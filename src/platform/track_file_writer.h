#pragma once
#include <cstdint>
#include <filesystem>

#include "platform/pcm_buffer.h"

typedef struct sf_private_tag SNDFILE;

namespace quillora::audio {

// A track file written while recording: 16-bit PCM, 48 kHz, mono, through libsndfile, with
// clipping on. The container follows the extension (".caf" by default, ".wav", ".aiff").
// The header tells the length after every write, so a file cut off by a crash still opens with
// every frame written before it.
//
// While open, the file holds an exclusive flock, taken before the file appears under its name:
// another process (a recovery at start) can tell a take still being written from one whose
// writer died, since the kernel drops the lock with the writer.
class TrackFileWriter {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 1;

    // Replaces any file at `path`. Throws MediaError.
    explicit TrackFileWriter(const std::filesystem::path& path);
    ~TrackFileWriter();
    TrackFileWriter(const TrackFileWriter&) = delete;
    TrackFileWriter& operator=(const TrackFileWriter&) = delete;

    // One buffer of 32-bit float samples at 48 kHz, mono. Throws MediaError.
    void write(const PcmBuffer& buffer);
    std::int64_t frames() const { return frames_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the file and releases its lock; later writes fail. Also done by the destructor.
    void close();

    // True while a writer (in any process) holds the file at `path` open. Never blocks, never
    // follows a symbolic link; false for anything but a regular file.
    static bool isBeingWritten(const std::filesystem::path& path);

private:
    bool updateLength();

    std::filesystem::path path_;
    SNDFILE* file_ = nullptr;
    int fd_ = -1;  // the locked descriptor libsndfile writes through
    std::int64_t frames_ = 0;
    // A CAF file's header says its length in one field: set in place after each write, instead
    // of the library rewriting the whole header (five calls into the system per write). Zero:
    // not found yet; negative: the library keeps the header (another container).
    long sizeField_ = 0;
};

}  // namespace quillora::audio
