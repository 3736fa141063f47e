/*
 * Checks AudioTools::read, which opens a sound or video file, converts it to a wanted format and
 * hands it to a callback in chunks, each with its start in seconds. The callbacks record sizes,
 * offsets and samples, which are inspected once read has returned the file's length. Further tests
 * cover progress, cancellation, files without sound, and exceptions thrown by the callback itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <vector>

#include "engine/audio_tools.h"
#include "engine/support/audio_fixtures.h"
#include "platform/task.h"

namespace quillora {
namespace {

using audio::AudioFormat;
using audio::SampleKind;

// One delivery: `frames` counts in the wanted format, not the source's, and `offset` is in
// seconds.
struct Chunk {
    std::uint32_t frames;
    double offset;
};

TEST(AudioRead, RecordFormatFileIsDeliveredInHalfSecondChunks) {
    test::TempDir dir;
    const auto file = dir / "a.wav";
    // 60000 frames at 48 kHz are 1.25 s: two chunks of 24000 and a remainder of 12000.
    test::writeWav(file, 48000, 1, 60000, test::sine(440, 48000));
    std::vector<Chunk> chunks;
    std::vector<float> samples;
    const double seconds = AudioTools::read(file, AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double offset) {
        EXPECT_EQ(b.format(), AudioTools::recordFormat());
        chunks.push_back({b.frameLength(), offset});
        // The buffer is only lent by reference, so the samples are copied out during the callback.
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    EXPECT_DOUBLE_EQ(seconds, 1.25);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].frames, 24000u);
    EXPECT_EQ(chunks[1].frames, 24000u);
    EXPECT_EQ(chunks[2].frames, 12000u);
    EXPECT_DOUBLE_EQ(chunks[0].offset, 0.0);
    EXPECT_DOUBLE_EQ(chunks[1].offset, 0.5);
    EXPECT_DOUBLE_EQ(chunks[2].offset, 1.0);
    // Samples arrive untouched and in order.
    const auto expected = test::sine(440, 48000);
    // A step of 997 shares no factor with the chunk size, so the probes hit varied places in each
    // chunk and a shifted or swapped one shows up without 60000 comparisons.
    for (std::size_t i = 0; i < samples.size(); i += 997) ASSERT_FLOAT_EQ(samples[i], expected(std::int64_t(i), 0));
}

TEST(AudioRead, StereoAt44100IsConvertedChunkByChunk) {
    test::TempDir dir;
    const auto file = dir / "s.wav";
    test::writeWav(file, 44100, 2, 44100 * 2, test::sine(200, 44100), test::WavSample::int16);
    const AudioFormat want{SampleKind::float32, 16000, 1, false};
    std::vector<Chunk> chunks;
    double progressSeen = 0;
    const double seconds = AudioTools::read(
        file, want,
        [&](const audio::PcmBuffer& b, double offset) {
            EXPECT_EQ(b.format(), want);
            chunks.push_back({b.frameLength(), offset});
        },
        [&](double p) { progressSeen = p; });
    // This is the length of the source, 88200 / 44100, not the sum of what was delivered, which
    // may fall short.
    EXPECT_DOUBLE_EQ(seconds, 2.0);
    ASSERT_EQ(chunks.size(), 4u);  // 22050 source frames each
    double offset = 0;
    std::uint32_t total = 0;
    for (const auto& c : chunks) {
        // An offset is the sum of the frames delivered before it, at 16000 a second, so the chunks
        // join up even when one is not exactly 8000 long.
        EXPECT_DOUBLE_EQ(c.offset, offset);
        offset += c.frames / 16000.0;
        total += c.frames;
        // 22050 × 16000 / 44100 = 8000; the slack covers what the resampling filter carries over
        // between chunks.
        EXPECT_NEAR(c.frames, 8000, 40);
    }
    EXPECT_LE(total, 32000u);
    // Fewer than 100 frames, about 6 ms, may be missing at the end.
    EXPECT_GT(total, 31900u);
    // The callback overwrites one variable, so this checks that the last report was full
    // completion.
    EXPECT_DOUBLE_EQ(progressSeen, 1.0);
}

TEST(AudioRead, FilesWithoutSoundFailBeforeDelivering) {
    test::TempDir dir;
    const auto empty = dir / "empty.wav";
    test::writeWav(empty, 48000, 1, 0, test::sine(440, 48000));
    const auto text = dir / "notes.txt";
    std::ofstream(text) << "Just some words, no sound at all.\n";
    const auto missing = dir / "missing.wav";
    struct Case {
        std::filesystem::path file;
        AudioError::Kind kind;
    };
    // A valid file with zero frames is noAudio; text, a missing file and a folder cannot be opened
    // as sound and are unreadable. importAudio differs here, as it gives text the no-sound
    // sentence.
    for (const Case& c : {Case{empty, AudioError::Kind::noAudio}, Case{text, AudioError::Kind::unreadable},
                          Case{missing, AudioError::Kind::unreadable}, Case{dir.path(), AudioError::Kind::unreadable}}) {
        bool delivered = false;
        try {
            AudioTools::read(c.file, AudioTools::recordFormat(), [&](const audio::PcmBuffer&, double) { delivered = true; });
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run.
            ADD_FAILURE() << c.file << " read without error";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.file << ": " << e.what();
        }
        EXPECT_FALSE(delivered);
    }
}

TEST(AudioRead, CancelledBeforeTheFirstChunkDeliversNothing) {
    test::TempDir dir;
    const auto file = dir / "a.wav";
    test::writeWav(file, 48000, 1, 48000, test::sine(440, 48000));
    bool delivered = false;
    // The empty braces leave out the progress callback. The last argument is asked whether to
    // cancel, and it says yes from the start.
    EXPECT_THROW(AudioTools::read(
                     file, AudioTools::recordFormat(), [&](const audio::PcmBuffer&, double) { delivered = true; }, {},
                     [] { return true; }),
                 Cancelled);
    EXPECT_FALSE(delivered);
}

TEST(AudioRead, DeliverErrorsPassThroughUnchanged) {
    test::TempDir dir;
    const auto file = dir / "a.wav";
    test::writeWav(file, 48000, 1, 96000, test::sine(440, 48000));
    // A type known only to this test: catching it outside proves that read neither swallows nor
    // wraps what the callback throws.
    struct Stop : std::exception {};
    int calls = 0;
    EXPECT_THROW(AudioTools::read(file, AudioTools::recordFormat(),
                                  [&](const audio::PcmBuffer&, double) {
                                      if (++calls == 2) throw Stop{};
                                  }),
                 Stop);
    // 96000 frames would make four chunks, so a count of 2 shows that delivery ended at the throw.
    EXPECT_EQ(calls, 2);
}

TEST(AudioRead, ReadsTheSoundOfAVideo) {
    test::TempDir dir;
    const auto video = dir / "clip.mp4";
    ASSERT_EQ(test::run("ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i "
                        "sine=frequency=500:sample_rate=44100:duration=2 -c:v mpeg4 -c:a aac -shortest " +
                        test::quote(video)),
              0);
    double heard = 0;
    const double seconds = AudioTools::read(video, AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        for (std::uint32_t i = 0; i < b.frameLength(); ++i) heard = std::max(heard, double(std::abs(b.floatChannel(0)[i])));
    });
    // AAC padding and the cut made by -shortest move the length slightly, hence the loose
    // tolerance.
    EXPECT_NEAR(seconds, 2.0, 0.1);
    // ffmpeg's sine source has an amplitude of 1/8, so 0.05 tells sound from silence without
    // fixing the level.
    EXPECT_GT(heard, 0.05);
}

}  // namespace
}  // namespace quillora
