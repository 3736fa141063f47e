#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/pcm_buffer.h"

namespace quillora::audio {

struct AacSettings {
    int sampleRate = 48000;
    int channels = 1;
    int bitRate = 64000;
    bool operator==(const AacSettings&) const = default;
};

// AAC in an MPEG-4 audio file: FFmpeg's native "aac" encoder and the "ipod" muxer.
class AacWriter {
public:
    // Replaces any file at `path`. Throws MediaError (also for a rate the encoder lacks), naming
    // the file `shownName` (default: the name in `path`), for a file written under a temporary name.
    AacWriter(const std::filesystem::path& path, const AacSettings& settings, std::string shownName = {});
    ~AacWriter();
    AacWriter(const AacWriter&) = delete;
    AacWriter& operator=(const AacWriter&) = delete;

    // 32-bit float planes at the settings' rate and channel count. Throws MediaError.
    void write(const PcmBuffer& buffer);
    // Same, from raw planes.
    void write(const float* const* planes, std::uint32_t frames);
    // Encodes what is left and completes the file. Throws MediaError. Without it the file is
    // left incomplete.
    void finish();
    std::int64_t frames() const;

    // The sample rates the encoder takes.
    static bool supportsRate(int rate);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::audio
