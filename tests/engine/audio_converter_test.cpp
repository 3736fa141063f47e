/*
 * Checks how AudioTools::Converter turns PCM buffers of one rate and channel count into another:
 * output sizing, refused formats, down-mixing and resampling across calls. sineBuffer synthesises
 * the input, a converter built with make transforms it, and the tests measure length, peak or
 * sample steps of the result. A converter carries filter state from one convert call to the next,
 * so the joint test feeds a single one in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "engine/audio_tools.h"

namespace quillora {
namespace {

using audio::AudioFormat;
using audio::PcmBuffer;
using audio::SampleKind;

// The last member is `interleaved`: false keeps each channel in its own array, which
// floatChannel(c) then indexes by frame alone.
AudioFormat floatFormat(double rate, int channels) { return {SampleKind::float32, rate, channels, false}; }

std::unique_ptr<PcmBuffer> sineBuffer(const AudioFormat& f, std::uint32_t frames, std::int64_t start = 0,
                                      double hz = 440, std::vector<float> gains = {1.0f}) {
    auto b = PcmBuffer::make(f, frames);
    for (int c = 0; c < f.channels; ++c) {
        // Gains repeat when there are fewer than channels, so the default single gain covers every
        // channel. The list must not be empty, as its size is the divisor.
        const float g = gains[static_cast<std::size_t>(c) % gains.size()];
        for (std::uint32_t i = 0; i < frames; ++i)
            b->floatChannel(c)[i] = g * 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * double(start + i) / f.sampleRate));
    }
    // make only reserves room; the samples count as content once the length is set.
    b->setFrameLength(frames);
    return b;
}

TEST(AudioConverter, RecordFormatIsFloatMono48k) {
    const auto& f = AudioTools::recordFormat();
    EXPECT_EQ(f.sample, SampleKind::float32);
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_FALSE(f.interleaved);
    EXPECT_EQ(&f, &AudioTools::recordFormat());
}

TEST(AudioConverter, OutputCapacityFollowsRateRatioPlus1024) {
    struct Case {
        std::uint32_t frames;
        double from, to;
        std::optional<std::uint32_t> expected;
    };
    // The rule is frames × to / from + 1024: 24000 frames from 48000 to 16000 give 8000 + 1024 =
    // 9024. 4e9 × 12 is far above 4294967295, so the result is nullopt and not a wrapped number.
    const Case cases[] = {
        {4096, 44100, 48000, 5482u},       // 5482.23 truncated
        {4096, 48000, 48000, 5120u},       // equal rates: frames + 1024
        {24000, 48000, 16000, 9024u},
        {0, 48000, 16000, 1024u},
        {4'000'000'000u, 8000, 96000, std::nullopt},  // does not fit 32 bits
        {10, 0, 48000, std::nullopt},                 // not finite
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioTools::Converter::outputCapacity(c.frames, c.from, c.to), c.expected)
            << c.frames << " " << c.from << "->" << c.to;
}

TEST(AudioConverter, ConvertAllocatesTheCapacityRule) {
    auto conv = AudioTools::Converter::make(floatFormat(44100, 1), AudioTools::recordFormat());
    ASSERT_TRUE(conv);
    auto out = conv->convert(*sineBuffer(floatFormat(44100, 1), 4096));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->capacity(), 5482u);
    EXPECT_EQ(out->format(), AudioTools::recordFormat());
    // How much the filter holds back is not fixed here, only bounded: more than the 4096 frames
    // put in, since the rate rises, and at most the ratio rounded up.
    EXPECT_GT(out->frameLength(), 4096u);
    EXPECT_LE(out->frameLength(), 4459u);  // 4096 × 48000/44100 ≈ 4458.3

    auto same = AudioTools::Converter::make(floatFormat(48000, 2), AudioTools::recordFormat());
    ASSERT_TRUE(same);
    auto mono = same->convert(*sineBuffer(floatFormat(48000, 2), 4096));
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->capacity(), 4096u + 1024u);
    // Equal rates need no resampling filter, so nothing is held back and every frame comes out of
    // the same call.
    EXPECT_EQ(mono->frameLength(), 4096u);
}

TEST(AudioConverter, EmptyOrForeignInputGivesNone) {
    auto conv = AudioTools::Converter::make(floatFormat(44100, 2), AudioTools::recordFormat());
    ASSERT_TRUE(conv);
    // Room for 512 frames but a length of 0: emptiness is judged by the length, not the capacity.
    auto empty = PcmBuffer::make(floatFormat(44100, 2), 512);
    EXPECT_FALSE(conv->convert(*empty));
    EXPECT_FALSE(conv->convert(*sineBuffer(floatFormat(44100, 1), 512)));  // not the `from` format
}

TEST(AudioConverter, ImpossiblePairGivesNoConverter) {
    // A zero rate, zero channels and a negative target rate each make the factory return null;
    // nothing is thrown.
    EXPECT_FALSE(AudioTools::Converter::make(floatFormat(0, 1), AudioTools::recordFormat()));
    EXPECT_FALSE(AudioTools::Converter::make(floatFormat(48000, 0), AudioTools::recordFormat()));
    EXPECT_FALSE(AudioTools::Converter::make(floatFormat(48000, 1), floatFormat(-1, 1)));
}

TEST(AudioConverter, StereoIsMixedDownNotTruncated) {
    auto conv = AudioTools::Converter::make(floatFormat(48000, 2), AudioTools::recordFormat());
    ASSERT_TRUE(conv);
    // Sound only on the right channel must reach the mono output.
    auto right = conv->convert(*sineBuffer(floatFormat(48000, 2), 4800, 0, 440, {0.0f, 1.0f}));
    ASSERT_TRUE(right);
    float peak = 0;
    for (std::uint32_t i = 0; i < right->frameLength(); ++i) peak = std::max(peak, std::abs(right->floatChannel(0)[i]));
    // The right channel peaks at 0.5, so its half share is 0.25; taking the left channel alone
    // would give 0.
    EXPECT_GT(peak, 0.2f);
    // Opposite channels cancel: a mix, not a pick of one channel.
    auto conv2 = AudioTools::Converter::make(floatFormat(48000, 2), AudioTools::recordFormat());
    auto cancel = conv2->convert(*sineBuffer(floatFormat(48000, 2), 4800, 0, 440, {1.0f, -1.0f}));
    ASSERT_TRUE(cancel);
    for (std::uint32_t i = 0; i < cancel->frameLength(); ++i) ASSERT_NEAR(cancel->floatChannel(0)[i], 0.0f, 1e-5);
}

// A down-mix keeps the sound within full scale: loud sound on both channels used to come out
// at 1.41 times its level and clip once written as 16-bit samples.
TEST(AudioConverter, AMixDownIsTheMeanOfTheChannels) {
    struct Case {
        const char* name;
        std::vector<float> gains;  // of a 0.5 sine, per channel
        double peak;               // expected of the mono output
    };
    // Each peak is 0.5 × the mean of the gains: {1.8, 0.6} gives 0.5 × 1.2 = 0.6. A plain sum of
    // {1.8, 1.8} would reach 1.8.
    const Case cases[] = {
        {"loud on both channels", {1.8f, 1.8f}, 0.9},
        {"loud on the left only", {1.8f, 0.0f}, 0.45},
        {"both at half scale", {1.0f, 1.0f}, 0.5},
        {"one channel louder", {1.8f, 0.6f}, 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conv = AudioTools::Converter::make(floatFormat(48000, 2), AudioTools::recordFormat());
        ASSERT_TRUE(conv);
        auto mono = conv->convert(*sineBuffer(floatFormat(48000, 2), 4800, 0, 440, c.gains));
        ASSERT_TRUE(mono);
        float peak = 0;
        for (std::uint32_t i = 0; i < mono->frameLength(); ++i) peak = std::max(peak, std::abs(mono->floatChannel(0)[i]));
        EXPECT_NEAR(peak, c.peak, 0.01);
    }
}

TEST(AudioConverter, SuccessiveBuffersJoinWithoutAGap) {
    const AudioFormat in = floatFormat(44100, 1);
    auto conv = AudioTools::Converter::make(in, AudioTools::recordFormat());
    ASSERT_TRUE(conv);
    std::vector<float> out;
    // Absolute position of the next input buffer. Ten buffers of 4410 frames form one unbroken
    // second, so a step in the output can only come from the conversion.
    std::int64_t fed = 0;
    for (int i = 0; i < 10; ++i) {
        auto b = conv->convert(*sineBuffer(in, 4410, fed, 300));
        fed += 4410;
        ASSERT_TRUE(b);
        out.insert(out.end(), b->floatChannel(0), b->floatChannel(0) + b->frameLength());
    }
    // 1 s in: a little under 48000 out, the filter's tail held back.
    EXPECT_LT(out.size(), 48000u);
    EXPECT_GT(out.size(), 47800u);
    // The output is the continuous sine at 48 kHz, shifted by the filter delay: no step at any joint.
    double maxStep = 0;
    for (std::size_t i = 1000; i < out.size(); ++i) maxStep = std::max(maxStep, double(std::abs(out[i] - out[i - 1])));
    // The steepest slope of 0.5·sin(ωt) is 0.5·ω, about 0.0196 per sample here; the 5 % on top
    // leaves room for filter ripple.
    const double sineStep = 0.5 * 2 * M_PI * 300 / 48000;  // largest step of the pure sine
    EXPECT_LT(maxStep, sineStep * 1.05);
}

}  // namespace
}  // namespace quillora
