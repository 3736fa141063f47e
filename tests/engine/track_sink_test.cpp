/*
 * Feeds synthetic buffers to a TrackSink and compares what comes out on three sides: the audio
 * file on disk, the sink's own counters and level, and the buffers handed to a live transcriber. A
 * buffer goes in through consume, is converted when its format differs from the record format, and
 * is counted and passed on once it has been written; one that is paused away or fails to write is
 * neither counted nor passed on. A transcriber can be attached from the start, or announced with
 * expectLive and attached later, in which case setLive first delivers the sound kept so far. Files
 * are read back through libsndfile or a decoding helper, so the frame counts are checked against
 * the file itself. One test drives the underlying track writer directly, and one feeds the sink
 * from a second thread.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "common/file_size_limit.h"
#include "engine/audio_tools.h"
#include "engine/track_sink.h"
#include "engine/support/audio_fixtures.h"
#include "engine/support/track_probe.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using audio::AudioFormat;
using audio::PcmBuffer;
using audio::SampleKind;

// Buffers in this format reach the transcriber as they are, so tests can compare frame counts
// exactly; the two formats below have to be converted first.
const AudioFormat mono48{SampleKind::float32, 48000, 1, false};
const AudioFormat stereo44{SampleKind::float32, 44100, 2, false};
const AudioFormat mono16{SampleKind::float32, 16000, 1, false};

// Every channel gets the same samples. The index given to sample restarts at 0 on each call, so a
// tone that runs over several buffers needs its own running offset.
std::unique_ptr<PcmBuffer> buffer(const AudioFormat& f, std::uint32_t frames,
                                  const std::function<float(std::uint32_t)>& sample) {
    // The capacity is at least 1 so that an empty buffer can still be made; the length set at the
    // end is the real one, 0 included.
    auto b = PcmBuffer::make(f, std::max<std::uint32_t>(frames, 1));
    for (int c = 0; c < f.channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) b->floatChannel(c)[i] = sample(i);
    b->setFrameLength(frames);
    return b;
}
std::unique_ptr<PcmBuffer> constant(const AudioFormat& f, std::uint32_t frames, float v) {
    return buffer(f, frames, [v](std::uint32_t) { return v; });
}

// Counts what the sink hands on.
class CountingLive : public LiveTranscriber {
public:
    void prepare(const ProgressFn&, std::stop_token) override {}
    void append(const PcmBuffer& b) override {
        // Whatever format went into the sink, only the record format may come out here.
        EXPECT_EQ(b.format(), AudioTools::recordFormat());
        frames += b.frameLength();
    }
    LiveResult finish() override { return {}; }
    std::atomic<std::int64_t> frames{0};
};

// Returns -1 for a file that cannot be opened, which keeps it apart from a valid file holding 0
// frames. It opens its own handle, so it also works while a sink or writer still has the file
// open.
std::int64_t framesInFile(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return info.frames;
}

class TrackSinkTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::filesystem::path path = dir / "me.caf";
};

TEST_F(TrackSinkTest, WritesRecordFormatBuffersAsTheyAreAndCountsThem) {
    TrackSink sink(path);
    CountingLive live;
    sink.setLive(&live);
    EXPECT_FALSE(sink.firstBuffer());
    sink.consume(*constant(mono48, 0, 0.5f));
    EXPECT_FALSE(sink.firstBuffer()) << "an empty buffer changes nothing";
    EXPECT_EQ(sink.frames(), 0);

    // Taken before the buffer goes in, as a lower bound for the time the sink notes. The 14400
    // frames at 48000 a second make the 0.3 s expected below.
    const auto before = TrackSink::Clock::now();
    sink.consume(*buffer(mono48, 14400, [](std::uint32_t i) { return float(0.5 * std::sin(2 * M_PI * 440 * i / 48000.0)); }));
    ASSERT_TRUE(sink.firstBuffer());
    EXPECT_GE(*sink.firstBuffer(), before);
    EXPECT_EQ(sink.frames(), 14400);
    EXPECT_DOUBLE_EQ(sink.seconds(), 0.3);
    EXPECT_EQ(live.frames, 14400);
    // Readable in full while still open: the header is kept current.
    EXPECT_EQ(framesInFile(path), 14400);
    sink.close();
    const auto samples = test::decodeMono48k(path);
    EXPECT_EQ(samples.size(), 14400u);
    EXPECT_NEAR(test::toneLevel(samples, 440, 0, 0.3), 0.5, 0.01);
}

// A crash may cut the track off after any write: a copy taken at that moment opens with every
// frame written so far, and the last of them are the ones written last. In each container.
TEST_F(TrackSinkTest, ATrackCutOffAfterAnyWriteReadsBackWithAllItHeld) {
    for (const char* name : {"me.caf", "me.wav", "me.aiff"}) {
        SCOPED_TRACE(name);
        const auto file = dir / name;
        const auto cut = dir / (std::string("cut-") + name);
        audio::TrackFileWriter writer(file);
        // A file without any audio must already open, with 0 frames.
        EXPECT_EQ(framesInFile(file), 0);
        std::int64_t total = 0;
        int round = 0;
        // Uneven sizes, from a single frame to a full second, put the cut at totals of 1, 4097,
        // 8898, 9231 and 57231 frames.
        for (const std::uint32_t frames : {1u, 4096u, 4801u, 333u, 48000u}) {
            // Each write has its own value, 0.1 to 0.5, so a sample read back tells which write it
            // came from.
            const float value = 0.1f * float(++round);
            writer.write(*constant(mono48, frames, value));
            total += frames;
            // Copied while the writer is still open, so nothing that close does can help the copy.
            std::filesystem::copy_file(file, cut, std::filesystem::copy_options::overwrite_existing);
            SF_INFO info{};
            SNDFILE* f = sf_open(cut.c_str(), SFM_READ, &info);
            ASSERT_TRUE(f) << "after " << total << " frames";
            EXPECT_EQ(info.frames, total);
            // Room for 16 frames more than expected, so a file that holds too many shows up in the
            // read count.
            std::vector<float> samples(static_cast<std::size_t>(total) + 16);
            EXPECT_EQ(sf_readf_float(f, samples.data(), static_cast<sf_count_t>(samples.size())), total);
            sf_close(f);
            // Checks the last and then the first frame of the newest write: after the second
            // round, with 4096 of 4097 frames new, these are indices 4096 and 1.
            EXPECT_NEAR(samples[static_cast<std::size_t>(total - 1)], value, 1e-3);
            EXPECT_NEAR(samples[static_cast<std::size_t>(total - frames)], value, 1e-3);
        }
        writer.close();
        EXPECT_EQ(framesInFile(file), total);
    }
}

TEST_F(TrackSinkTest, TheLevelIsFourTimesTheRmsOfTheLastBufferCapped) {
    TrackSink sink(path);
    struct Case {
        const char* name;
        std::function<float(std::uint32_t)> sample;
        float level;
    };
    // The alternating signs average to zero while their RMS equals the amplitude, so a plain mean
    // would fail. Full scale gives 4 x 1, capped to 1; 0.125 gives 0.5.
    for (const Case& c : {Case{"square at full scale", [](std::uint32_t i) { return i % 2 ? 1.0f : -1.0f; }, 1.0f},
                          Case{"constant 0.1", [](std::uint32_t) { return 0.1f; }, 0.4f},
                          Case{"silence", [](std::uint32_t) { return 0.0f; }, 0.0f},
                          Case{"rms 0.125", [](std::uint32_t i) { return i % 2 ? 0.125f : -0.125f; }, 0.5f}}) {
        sink.consume(*buffer(mono48, 4096, c.sample));
        EXPECT_NEAR(sink.level(), c.level, 1e-5) << c.name;
    }
    // A source that stopped delivering does not freeze the bar.
    sink.consume(*constant(mono48, 4096, 0.1f));
    // Without the wait the level would still be 0.4, from the buffer just written.
    std::this_thread::sleep_for(TrackSink::staleAfter + 100ms);
    EXPECT_EQ(sink.level(), 0);
}

TEST_F(TrackSinkTest, PausedBuffersAreDroppedWhole) {
    TrackSink sink(path);
    CountingLive live;
    sink.setLive(&live);
    sink.setPaused(true);
    sink.consume(*constant(mono48, 4096, 0.1f));
    EXPECT_EQ(sink.frames(), 0);
    EXPECT_FALSE(sink.firstBuffer());
    EXPECT_EQ(live.frames, 0);
    sink.setPaused(false);
    sink.consume(*constant(mono48, 4096, 0.1f));
    const auto first = sink.firstBuffer();
    sink.setPaused(true);
    // At full scale this buffer would raise the level to 1, so the 0.4 below can only come from
    // the one before the pause.
    sink.consume(*constant(mono48, 4096, 1.0f));
    EXPECT_EQ(sink.frames(), 4096);
    EXPECT_NEAR(sink.level(), 0.4, 1e-5);
    EXPECT_EQ(sink.firstBuffer(), first);
    EXPECT_EQ(live.frames, 4096);
}

TEST_F(TrackSinkTest, ForeignFormatsAreConvertedWithAFreshConverterAtEveryChange) {
    TrackSink sink(path);
    CountingLive live;
    sink.setLive(&live);
    // One second in each format, alternating every 0.1 s, a 440 Hz tone throughout.
    std::uint64_t t44 = 0, t16 = 0;
    // Both 4410 frames at 44100 and 1600 at 16000 last 0.1 s, so ten rounds make 2 s. That is 44
    // whole cycles of 440 Hz per buffer, so the tone also runs on smoothly where the format
    // changes.
    for (int round = 0; round < 10; ++round) {
        sink.consume(*buffer(stereo44, 4410, [&](std::uint32_t i) {
            return float(0.5 * std::sin(2 * M_PI * 440 * double(t44 + i) / 44100));
        }));
        t44 += 4410;
        sink.consume(*buffer(mono16, 1600, [&](std::uint32_t i) {
            return float(0.5 * std::sin(2 * M_PI * 440 * double(t16 + i) / 16000));
        }));
        t16 += 1600;
    }
    // Each conversion keeps a few samples inside; a converter kept across a change of format
    // would have refused the other format's buffers and lost half the audio.
    EXPECT_NEAR(sink.seconds(), 2.0, 0.05);
    EXPECT_EQ(live.frames, sink.frames());
    sink.close();
    const auto samples = test::decodeMono48k(path);
    EXPECT_EQ(std::int64_t(samples.size()), sink.frames());
    // Every stretch of either format holds the tone.
    for (int chunk = 1; chunk < 19; ++chunk) {
        // The window leaves out 20 ms at either end of the stretch, away from the changes of
        // format; the first and last stretches are skipped altogether.
        const double at = chunk * 0.1;
        EXPECT_GT(test::toneLevel(samples, 440, at + 0.02, at + 0.08), 0.3) << "at " << at << " s";
    }
}

TEST_F(TrackSinkTest, AFailedWriteIsFlaggedAndCountsNothing) {
    TrackSink sink(path);
    CountingLive live;
    sink.setLive(&live);
    sink.consume(*constant(mono48, 4800, 0.1f));
    {
        // 48000 frames cannot fit in 16384 bytes even at one byte each, so the write must fail.
        // The block ends the limit before the later write, which has to succeed.
        test::FileSizeLimit limit(16 * 1024);
        sink.consume(*constant(mono48, 48000, 0.9f));
    }
    EXPECT_TRUE(sink.writeFailed());
    EXPECT_EQ(sink.frames(), 4800);
    EXPECT_NEAR(sink.level(), 0.4, 1e-5) << "the level of the last buffer written";
    EXPECT_EQ(live.frames, 4800);
    sink.consume(*constant(mono48, 4800, 0.1f));
    EXPECT_TRUE(sink.writeFailed()) << "never cleared";
    EXPECT_EQ(sink.frames(), 9600) << "a later write counts";

    // A failed first write still notes the first buffer.
    TrackSink other(dir / "others.caf");
    {
        // Set only after the sink is built, because the constructor creates the file.
        test::FileSizeLimit limit(0);
        other.consume(*constant(mono48, 48000, 0.1f));
    }
    EXPECT_TRUE(other.writeFailed());
    EXPECT_TRUE(other.firstBuffer());
    EXPECT_EQ(other.frames(), 0);
}

TEST_F(TrackSinkTest, AfterCloseBuffersAreIgnoredAndTheCountersStay) {
    TrackSink sink(path);
    sink.consume(*constant(mono48, 14400, 0.1f));
    sink.close();
    sink.consume(*constant(mono48, 4096, 0.1f));
    sink.close();
    EXPECT_EQ(sink.frames(), 14400);
    EXPECT_DOUBLE_EQ(sink.seconds(), 0.3);
    EXPECT_FALSE(sink.writeFailed());
    EXPECT_EQ(framesInFile(path), 14400);
}

TEST_F(TrackSinkTest, AFileThatCannotBeCreatedFailsTheSink) {
    // The missing folder is not created on the way; the error comes from the constructor, not
    // through writeFailed.
    EXPECT_THROW(TrackSink(dir / "missing" / "me.caf"), Error);
}

TEST_F(TrackSinkTest, FedFromAnotherThreadWhileReadAndClosed) {
    TrackSink sink(path);
    std::atomic<bool> go{true};
    std::jthread feeder([&] {
        // Stereo at 44100 Hz, so conversion runs on the feeding thread too; each buffer is 10 ms
        // long.
        auto b = constant(stereo44, 441, 0.2f);
        while (go) sink.consume(*b);
    });
    for (int i = 0; i < 200; ++i) {
        (void)sink.level();
        (void)sink.seconds();
        sink.setPaused(i % 2);
    }
    sink.close();
    const auto frames = sink.frames();
    // The feeder is still calling consume during this wait, and the count must not move after
    // close.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sink.frames(), frames);
    go = false;
    feeder.join();
    EXPECT_EQ(framesInFile(path), frames);
}

// Records every sample the sink hands on, in order.
class RecordingLive : public LiveTranscriber {
public:
    void prepare(const ProgressFn&, std::stop_token) override {}
    void append(const PcmBuffer& b) override { samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength()); }
    LiveResult finish() override { return {}; }
    // Not guarded by a lock: the tests using it call the sink from their own thread and read this
    // right after the call returns.
    std::vector<float> samples;
};

// Sound that comes while the transcriber gets ready reaches it once it is attached, in order,
// followed by what comes after; the first-buffer time is the one the source stamps.
TEST_F(TrackSinkTest, SoundBeforeTheTranscriberIsReadyIsHandedToItInOrder) {
    TrackSink sink(path);
    sink.expectLive();
    // Lies before any time the sink could read from the clock itself, so equality below proves the
    // given stamp was used.
    const auto heard = TrackSink::Clock::now() - 40ms;
    sink.consume(*constant(mono48, 4800, 0.1f), heard);
    sink.consume(*constant(mono48, 4800, 0.2f));
    sink.consume(*constant(mono48, 4800, 0.3f));
    EXPECT_EQ(sink.firstBuffer(), heard);
    EXPECT_EQ(sink.frames(), 3 * 4800);
    RecordingLive live;
    sink.setLive(&live);
    sink.consume(*constant(mono48, 4800, 0.4f));
    ASSERT_EQ(live.samples.size(), 4u * 4800);
    for (int part = 0; part < 4; ++part) {
        SCOPED_TRACE(part);
        // Looks at the middle of each buffer's stretch: part 2 reads index 12000 and expects 0.3.
        EXPECT_NEAR(live.samples[std::size_t(part) * 4800 + 2400], 0.1f * float(part + 1), 1e-3);
    }
    EXPECT_FALSE(sink.liveMissedSound());
    EXPECT_EQ(sink.frames(), 4 * 4800);
}

TEST_F(TrackSinkTest, WhatWasKeptForATranscriberThatFailedIsForgotten) {
    TrackSink sink(path);
    sink.expectLive();
    sink.consume(*constant(mono48, 4800, 0.1f));
    // Attaching null ends the waiting and drops the 4800 kept frames; otherwise the next
    // transcriber would receive 5280 instead of 480. The track keeps them all the same.
    sink.setLive(nullptr);
    RecordingLive late;
    sink.setLive(&late);  // a later transcriber sees only what comes after it
    sink.consume(*constant(mono48, 480, 0.2f));
    EXPECT_EQ(late.samples.size(), 480u);
    EXPECT_EQ(sink.frames(), 4800 + 480);
}

// A transcriber that takes longer than the sink keeps sound for: the oldest gives way to
// silence of the same length, so its times still match the track, and it is told it missed sound.
TEST_F(TrackSinkTest, SoundKeptTooLongGivesWayToSilence) {
    TrackSink sink(path);
    sink.expectLive();
    const auto second = constant(mono48, 48000, 0.25f);
    const auto kept = TrackSink::keptForLive.count();
    // One buffer of a second per unit of keptForLive, plus two, so the two oldest seconds no
    // longer fit.
    for (int s = 0; s < kept + 2; ++s) sink.consume(*second);
    RecordingLive live;
    sink.setLive(&live);
    ASSERT_EQ(live.samples.size(), std::size_t(kept + 2) * 48000);
    // The first sample of the second second, which must be silent; the next check lies just past
    // the two seconds given up and must hold sound again.
    EXPECT_EQ(live.samples[48000], 0.0f) << "the oldest did not give way";
    EXPECT_EQ(live.samples[2 * 48000 + 10], 0.25f);
    EXPECT_TRUE(sink.liveMissedSound());
}

}  // namespace
}  // namespace quillora
