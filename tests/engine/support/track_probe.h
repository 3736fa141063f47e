#pragma once
#include <filesystem>
#include <vector>

namespace quillora::test {

// The whole sound of a file decoded to 48 kHz mono float (through the audio tools' reader).
std::vector<float> decodeMono48k(const std::filesystem::path& file);

// Root mean square of samples [from, to) seconds.
double rms(const std::vector<float>& samples, double from, double to);

// Amplitude of one frequency over [from, to) seconds (a single-bin DFT).
double toneLevel(const std::vector<float>& samples, double hz, double from, double to);

}  // namespace quillora::test
