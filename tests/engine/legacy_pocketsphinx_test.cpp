// The legacy engines on the real recogniser (PocketSphinx with Debian's English model).
#include <gtest/gtest.h>

#include <fstream>

#include "engine/audio_tools.h"
#include "engine/legacy_engine.h"
#include "engine/legacy_live.h"
#include "engine/support/audio_fixtures.h"

using namespace quillora;

namespace {

// "go forward ten meters", 16 kHz mono.
std::vector<float> goForward() {
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)) /
                      32768.0f);
    return out;
}

void writeFile(const std::filesystem::path& path, const std::vector<float>& samples) {
    test::writeWav(path, 16000, 1, static_cast<std::int64_t>(samples.size()),
                   [&](std::int64_t i, int) { return samples[static_cast<std::size_t>(i)]; }, test::WavSample::int16);
}

std::vector<float> withSilence(double before, const std::vector<float>& speech, double after = 0) {
    std::vector<float> out(static_cast<std::size_t>(before * 16000), 0.0f);
    out.insert(out.end(), speech.begin(), speech.end());
    out.resize(out.size() + static_cast<std::size_t>(after * 16000), 0.0f);
    return out;
}

std::string joined(const std::vector<Segment>& segments) {
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : " ") + s.text;
    return out;
}

}  // namespace

TEST(LegacyPocketSphinx, TranscribesAFileWithItsTimes) {
    test::TempDir dir;
    for (double lead : {0.0, 3.0}) {
        const auto file = dir / ("speech-" + std::to_string(lead) + ".wav");
        writeFile(file, withSilence(lead, goForward()));
        auto segments = LegacyEngine::transcribeFile(file, "en-US", std::nullopt, {});
        ASSERT_EQ(segments.size(), 1u) << lead;
        EXPECT_EQ(segments[0].text, "Go forward ten meters.");
        EXPECT_NEAR(segments[0].start, lead + 0.46, 0.06);
        EXPECT_NEAR(segments[0].end, lead + 2.12, 0.12);
    }
}

TEST(LegacyPocketSphinx, SilenceGivesNoSegments) {
    test::TempDir dir;
    const auto file = dir / "silence.wav";
    writeFile(file, std::vector<float>(16000 * 4, 0.0f));
    EXPECT_TRUE(LegacyEngine::transcribeFile(file, "en-US", std::nullopt, {}).empty());
}

TEST(LegacyPocketSphinx, ParallelRequestsGiveTheSameTextAsOneByOne) {
    test::TempDir dir;
    std::vector<float> audio;
    for (int i = 0; i < 4; ++i) {
        auto part = withSilence(1.0, goForward());
        audio.insert(audio.end(), part.begin(), part.end());
    }
    const auto file = dir / "four-times.wav";
    writeFile(file, audio);
    std::vector<std::vector<Segment>> runs;
    for (unsigned threads : {1u, 4u}) {
        LegacyEngine::Options o;
        o.threads = threads;
        o.chunkSeconds = 3.8;  // one sentence per request
        runs.push_back(LegacyEngine::transcribeFile(file, "en-US", std::nullopt, {}, {}, o));
    }
    ASSERT_EQ(runs[0].size(), 4u);
    EXPECT_EQ(joined(runs[0]), joined(runs[1]));
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].start, runs[1][i].start);
        EXPECT_EQ(runs[0][i].end, runs[1][i].end);
    }
}

TEST(LegacyPocketSphinx, TranscribesLiveAudio) {
    LegacyLive live("en-US", Speaker::me, {});
    live.prepare({});
    // The record format is 48 kHz: each sample three times.
    auto speech = withSilence(1.0, goForward(), 1.0);
    auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), 4096);
    std::size_t at = 0;
    while (at < speech.size() * 3) {
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, speech.size() * 3 - at));
        buffer->setFrameLength(n);
        for (std::uint32_t i = 0; i < n; ++i) buffer->floatChannel(0)[i] = speech[(at + i) / 3];
        live.append(*buffer);
        at += n;
    }
    auto result = live.finish();
    EXPECT_TRUE(result.complete);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].text, "Go forward ten meters.");
    EXPECT_NEAR(result.segments[0].start, 1.46, 0.1);
    EXPECT_EQ(result.segments[0].speaker, Speaker::me);
}
