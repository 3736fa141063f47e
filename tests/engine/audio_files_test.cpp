/*
 * Checks how long AudioTools::duration finds files and non-files to be, and what the writer from
 * newRecordingFile leaves on disk. Inputs are made in a temporary folder by writeWav, ffmpeg or
 * the writer itself, then measured and decoded back. The writer finishes its file when destroyed,
 * so the format test closes it in an inner scope before reading; the kill test forks a child that
 * never gets that far.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "engine/audio_tools.h"
#include "engine/support/audio_fixtures.h"
#include "engine/support/track_probe.h"
#include "platform/media_error.h"

namespace quillora {
namespace {

// A constant level makes the result easy to predict: each decoded sample should be `value`,
// limited to full scale. Zero frames give an empty buffer.
std::unique_ptr<audio::PcmBuffer> recordBuffer(std::uint32_t frames, float value) {
    auto b = audio::PcmBuffer::make(AudioTools::recordFormat(), frames);
    for (std::uint32_t i = 0; i < frames; ++i) b->floatChannel(0)[i] = value;
    b->setFrameLength(frames);
    return b;
}

TEST(AudioError, SentencesAreComplete) {
    EXPECT_STREQ(AudioError::unreadable("memory").what(), "The audio could not be read (memory).");
    // reason() gives back the bracketed detail alone, so callers need not cut it out of the
    // sentence.
    EXPECT_EQ(AudioError::unreadable("memory").reason(), "memory");
    EXPECT_STREQ(AudioError::noAudio().what(), "This file has no sound to transcribe.");
    EXPECT_STREQ(AudioError::cannotWrite().what(), "The audio could not be saved on this device.");
    EXPECT_EQ(AudioError::cannotWrite().kind(), AudioError::Kind::cannotWrite);
}

TEST(AudioFiles, DurationOfFilesAndNonFiles) {
    test::TempDir dir;
    test::writeWav(dir / "two.wav", 48000, 1, 96000, test::sine(440, 48000), test::WavSample::int16);
    std::ofstream(dir / "notes.txt") << "words, not sound\n";
    std::ofstream(dir / "empty.m4a");
    ASSERT_EQ(test::run("ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:rate=10:duration=3 -c:v mpeg4 " +
                        test::quote(dir / "silent.mp4")),
              0);
    // Nobody opens the other end, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    struct Case {
        std::string name;
        double seconds;
        double tolerance;
    };
    // Paths without a measurable length give 0 and no exception; their zero tolerance demands
    // exactly 0.
    const Case cases[] = {
        {"two.wav", 2.0, 0},       // exact from the header
        {"silent.mp4", 3.0, 0.05}, // no audio reader opens it; the container knows its length
        {"missing.wav", 0, 0},
        {"notes.txt", 0, 0},
        {"empty.m4a", 0, 0},
        {"pipe.wav", 0, 0},        // never blocks on a FIFO
        {"", 0, 0},                // the folder itself
    };
    for (const auto& c : cases) EXPECT_NEAR(AudioTools::duration(dir / c.name), c.seconds, c.tolerance) << c.name;
}

TEST(AudioFiles, TrackFileStores16BitPcmAndClips) {
    test::TempDir dir;
    const auto path = dir / "recording.caf";
    std::ofstream(path) << "an older file to replace";
    {
        auto file = AudioTools::newRecordingFile(path);
        file->write(*recordBuffer(24000, 0.25f));
        file->write(*recordBuffer(24000, 1.7f));  // beyond full scale: clipped, not wrapped
        // An empty buffer is accepted and adds nothing: the count stays at 24000 + 24000.
        file->write(*recordBuffer(0, 0.0f));
        EXPECT_EQ(file->frames(), 48000);
    }
    EXPECT_DOUBLE_EQ(AudioTools::duration(path), 1.0);
    const auto s = test::decodeMono48k(path);
    ASSERT_EQ(s.size(), 48000u);
    EXPECT_NEAR(s[100], 0.25f, 1.0f / 32768);
    // Index 30000 lies in the second buffer. The largest 16-bit value is 32767, one step below
    // 1.0, so two steps are allowed; wrapping 1.7 would have landed near -0.3.
    EXPECT_NEAR(s[30000], 1.0f, 2.0f / 32768);
    // Little-endian 16-bit PCM in a CAF container.
    std::ifstream in(path, std::ios::binary);
    char magic[4];
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "caff");
    // A pipeline's exit status is that of its last command, so grep matching the whole line is the
    // check itself.
    const auto probe = test::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                 test::quote(path) + " | grep -qx 'pcm_s16le,48000,1'");
    EXPECT_EQ(probe, 0);
}

TEST(AudioFiles, TrackFileRefusesOtherFormatsAndBadPlaces) {
    test::TempDir dir;
    auto file = AudioTools::newRecordingFile(dir / "t.caf");
    auto stereo = audio::PcmBuffer::make({audio::SampleKind::float32, 48000, 2, false}, 10);
    stereo->setFrameLength(10);
    EXPECT_THROW(file->write(*stereo), audio::MediaError);
    // The factory reports the missing folder at once, without waiting for the first write.
    EXPECT_THROW(AudioTools::newRecordingFile(dir / "no-such-folder" / "t.caf"), audio::MediaError);
}

// A recorder killed mid-write must leave a file that still opens with what was written.
TEST(AudioFiles, TrackFileSurvivesSigkill) {
    test::TempDir dir;
    const auto path = dir / "me.caf";
    // Carries one byte from the child once 30 buffers are written; the parent's read blocks until
    // then.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        auto file = AudioTools::newRecordingFile(path);
        auto buffer = recordBuffer(4096, 0.5f);
        for (int i = 0;; ++i) {
            file->write(*buffer);
            if (i == 29) {  // 30 buffers = 2.56 s written: tell the parent, keep writing
                char c = 1;
                if (write(ready[1], &c, 1) != 1) _exit(1);
            }
            // The first 29 buffers go out without a pause, later ones 2 ms apart, so writing is
            // still going on when the kill arrives.
            usleep(i >= 29 ? 2000 : 0);
        }
    }
    // The parent must drop its copy of the write end, or read would wait forever if the child died
    // before sending its byte.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(50'000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that left through _exit(1) fails here, as it would not have tested a kill.
    ASSERT_TRUE(WIFSIGNALED(status));

    const double seconds = AudioTools::duration(path);
    // These 2.56 s were passed to write before the byte was sent. They must have left the process
    // by then, because SIGKILL discards whatever is still buffered in its memory.
    EXPECT_GE(seconds, 30 * 4096 / 48000.0);
    const auto s = test::decodeMono48k(path);
    // The measured and decoded lengths may differ by one buffer, about 0.085 s.
    EXPECT_NEAR(double(s.size()) / 48000, seconds, 4096 / 48000.0);
    // A constant 0.5 has an RMS of 0.5, and the window ends inside the guaranteed 2.56 s.
    EXPECT_NEAR(test::rms(s, 0, 2.5), 0.5, 0.001);
}

}  // namespace
}  // namespace quillora
