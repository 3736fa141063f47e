#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillora::test {

// A fresh folder under the system's temp folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

enum class WavSample { float32, int16 };

// Writes a WAV file; sample(frame, channel) gives each value in -1..1.
void writeWav(const std::filesystem::path& path, int rate, int channels, std::int64_t frames,
              const std::function<float(std::int64_t, int)>& sample, WavSample kind = WavSample::float32);

// A sine of `hz` at amplitude `amp`.
std::function<float(std::int64_t, int)> sine(double hz, int rate, float amp = 0.5f);

// Runs a shell command (ffmpeg, sox) quietly; returns its exit status.
int run(const std::string& command);

// A shell-quoted path.
std::string quote(const std::filesystem::path& path);

}  // namespace quillora::test
