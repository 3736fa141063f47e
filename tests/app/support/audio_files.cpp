/*
 * Makes real audio fixtures: a 440 Hz tone goes through the application's track writer, and that
 * track can then go through its compression.
 */
#include "app/support/audio_files.h"

#include <cmath>
#include <stdexcept>

#include "engine/audio_tools.h"
#include "platform/track_file_writer.h"

namespace quillora::test {

void writeTrack(const std::filesystem::path& path, double seconds) {
    audio::TrackFileWriter writer(path);
    const auto frames = static_cast<std::uint32_t>(seconds * 48000);
    // A length below one frame, such as 0.00001 s (0.48 frames, truncated to 0), writes no
    // samples.
    if (frames == 0) return;
    auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), frames);
    float* samples = buffer->floatChannel(0);
    for (std::uint32_t i = 0; i < frames; ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 440 / 48000));
    buffer->setFrameLength(frames);
    writer.write(*buffer);
}

std::filesystem::path writeCompressedTrack(const std::filesystem::path& cafPath, double seconds) {
    writeTrack(cafPath, seconds);
    auto kept = AudioTools::compressRecording(cafPath);
    // Another extension means no compressed copy came back, so the caller gets an exception
    // instead.
    if (kept.extension() != ".m4a") throw std::runtime_error("the compressed copy did not check out");
    return kept;
}

}  // namespace quillora::test
