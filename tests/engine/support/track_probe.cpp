/*
 * Decodes a recorded track to 48 kHz mono samples and measures the loudness, or the level of one
 * tone, between two times in seconds, giving 0 for an empty span.
 */
#include "engine/support/track_probe.h"

#include <algorithm>
#include <cmath>

#include "engine/audio_tools.h"

namespace quillora::test {

std::vector<float> decodeMono48k(const std::filesystem::path& file) {
    std::vector<float> out;
    AudioTools::read(file, AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        out.insert(out.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    return out;
}

namespace {
std::pair<std::size_t, std::size_t> range(const std::vector<float>& s, double from, double to) {
    // Times are clamped to the track: 0.5 s is sample 24000, negative times become 0, and times
    // past the end become the size.
    const auto a = std::min(s.size(), static_cast<std::size_t>(std::max(0.0, from) * 48000));
    const auto b = std::min(s.size(), static_cast<std::size_t>(std::max(0.0, to) * 48000));
    // A span that ends before it starts becomes empty instead of wrapping round in b - a.
    return {a, std::max(a, b)};
}
}  // namespace

double rms(const std::vector<float>& samples, double from, double to) {
    auto [a, b] = range(samples, from, to);
    if (a == b) return 0;
    double sum = 0;
    for (auto i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(b - a));
}

double toneLevel(const std::vector<float>& samples, double hz, double from, double to) {
    auto [a, b] = range(samples, from, to);
    if (a == b) return 0;
    double re = 0, im = 0;
    for (auto i = a; i < b; ++i) {
        const double phase = 2 * M_PI * hz * double(i) / 48000;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    // Scaled to give the amplitude: a sine of 0.5 over whole cycles gives about 0.5, whatever its
    // phase.
    return 2 * std::sqrt(re * re + im * im) / double(b - a);
}

}  // namespace quillora::test
