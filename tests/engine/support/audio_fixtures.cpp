/*
 * Gives tests a temporary folder that removes itself, a WAV writer fed by a sample function, a
 * sine to feed it, and shell helpers. Paths placed in a command for run need quote first.
 */
#include "engine/support/audio_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quillora::test {

TempDir::TempDir() {
    std::random_device rd;
    // create_directory returns false when the name is taken, so another random name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("quillora-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temp dir");
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
// Lowest byte first, as RIFF wants: 0x01020304 is written as 04 03 02 01.
void put32(std::ofstream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::ofstream& out, std::uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
}
}  // namespace

void writeWav(const std::filesystem::path& path, int rate, int channels, std::int64_t frames,
              const std::function<float(std::int64_t, int)>& sample, WavSample kind) {
    std::ofstream out(path, std::ios::binary);
    const int bytes = kind == WavSample::float32 ? 4 : 2;
    const auto dataSize = static_cast<std::uint32_t>(frames * channels * bytes);
    out.write("RIFF", 4);
    // Counts all that follows this field: the 44-byte header less its first 8 bytes, plus the
    // data.
    put32(out, 36 + dataSize);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, kind == WavSample::float32 ? 3 : 1);
    put16(out, static_cast<std::uint16_t>(channels));
    put32(out, static_cast<std::uint32_t>(rate));
    put32(out, static_cast<std::uint32_t>(rate * channels * bytes));
    put16(out, static_cast<std::uint16_t>(channels * bytes));
    put16(out, static_cast<std::uint16_t>(bytes * 8));
    out.write("data", 4);
    put32(out, dataSize);
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const float v = sample(f, c);
            if (kind == WavSample::float32) {
                out.write(reinterpret_cast<const char*>(&v), 4);
            } else {
                // Clamped before scaling, so 1.5 gives 32767 instead of overflowing 16 bits.
                const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
                put16(out, static_cast<std::uint16_t>(s));
            }
        }
}

std::function<float(std::int64_t, int)> sine(double hz, int rate, float amp) {
    return [=](std::int64_t f, int) {
        return static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(f) / rate));
    };
}

// Returns the raw status of std::system, where 0 means success.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string quote(const std::filesystem::path& path) {
    std::string s = "'";
    // Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
    for (char c : path.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

}  // namespace quillora::test
