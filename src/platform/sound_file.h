#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillora::audio {

// What libsndfile reads from a file's header.
struct SoundFileInfo {
    std::int64_t frames = 0;
    int sampleRate = 0;
    int channels = 0;
};

// The header of an audio file that libsndfile can open; none otherwise (also for anything that
// is not a regular file). Never throws.
std::optional<SoundFileInfo> soundFileInfo(const std::filesystem::path& path);

}  // namespace quillora::audio
