#pragma once
#include <filesystem>

namespace quillora::test {

// A track file of a sine tone written by the recorder's own writer (".caf", ".wav" or ".aiff").
void writeTrack(const std::filesystem::path& path, double seconds);
// A ".caf" track turned into its ".m4a" copy by the application's own compression; the ".caf"
// is gone afterwards. Returns the ".m4a".
std::filesystem::path writeCompressedTrack(const std::filesystem::path& cafPath, double seconds);

}  // namespace quillora::test
