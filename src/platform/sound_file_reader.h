#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/pcm_buffer.h"

namespace quillora::audio {

// Reads an audio file that libsndfile opens (the files the import keeps as they are, such as
// NIST SPHERE), as 32-bit float planes at the file's rate and channel count.
class SoundFileReader {
public:
    // Throws MediaError when the file is not one libsndfile reads, or holds no samples.
    explicit SoundFileReader(const std::filesystem::path& path);
    ~SoundFileReader();
    SoundFileReader(const SoundFileReader&) = delete;
    SoundFileReader& operator=(const SoundFileReader&) = delete;

    AudioFormat format() const;
    std::int64_t frames() const;
    // Fills `into` (format() required) with up to `frames` frames; 0 at the end. Throws MediaError.
    std::uint32_t read(PcmBuffer& into, std::uint32_t frames);
    // Moves to a frame (clamped to the file); exact.
    void seek(std::int64_t frame);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::audio
