/*
 * Checks MediaReader against real media made on the spot by the ffmpeg command line tool. A test
 * sets up its own temporary Folder, has ffmpeg() write files into it, and then opens them with
 * MediaReader and pulls frames through a PcmBuffer until read() returns 0 or throws MediaError.
 * The cases cover what counts as audio, a file that shrinks or is unlinked during reading, the
 * accuracy of seeks and silence on standard error. Folder is declared first in each test, so it is
 * destroyed last, after the readers and captures that use its files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "platform/media_error.h"
#include "platform/media_reader.h"

namespace quillora::audio {
namespace {

namespace fs = std::filesystem;

struct Folder {
    // The random suffix keeps test processes running at the same time out of each other's files.
    fs::path path = fs::temp_directory_path() / ("quillora-media-" + std::to_string(std::random_device{}()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

// True when the shell command exits with 0. `args` reaches the shell as it stands, so a filter
// expression must bring its own quotes, while `out` is put in single quotes and must not contain
// one. The tool's output is discarded, so a failure shows only as false.
bool ffmpeg(const std::string& args, const fs::path& out) {
    return std::system(("ffmpeg -nostdin -y -v error " + args + " '" + out.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// Playlists, concatenation scripts, images and text name or hold other things than sound; none
// may be read as media, even when what they point to is a real sound file.
TEST(MediaReader, OnlyRealAudioAndVideoContainersOpen) {
    Folder dir;
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=duration=1", dir.path / "real.wav"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=red:size=32x32 -frames:v 1", dir.path / "picture.png"));
    std::ofstream(dir.path / "list.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nreal.wav\n#EXT-X-ENDLIST\n";
    std::ofstream(dir.path / "list.ffconcat") << "ffconcat version 1.0\nfile 'real.wav'\n";
    std::ofstream(dir.path / "words.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
    std::ofstream(dir.path / "words.txt") << "Plain words in a text file.\n";
    for (const char* name : {"list.m3u8", "list.ffconcat", "picture.png", "words.srt", "words.txt"}) {
        // A refusal may take either form: the constructor throws, or the reader opens with no
        // audio track. probe() is called outside the try block, so it has to report 0 without
        // throwing.
        bool refused = false;
        try {
            MediaReader reader(dir.path / name);
            refused = !reader.hasAudio() && reader.audioTracks() == 0;
        } catch (const MediaError&) {
            refused = true;
        }
        EXPECT_TRUE(refused) << name;
        EXPECT_EQ(MediaReader::probe(dir.path / name).audioTracks, 0) << name;
    }
    // The counterpart to the refusals: the very file the playlists point to does open by itself.
    MediaReader real(dir.path / "real.wav");
    EXPECT_TRUE(real.hasAudio());
    EXPECT_EQ(real.audioTracks(), 1);
}

TEST(MediaReader, CountsOnlyAudioStreamsAndPicksOne) {
    Folder dir;
    const auto file = dir.path / "two.mkv";
    // The picture comes first in the file, so stream number and audio track number differ. The two
    // tones also differ in sample rate.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x32:rate=5:duration=1 -f lavfi -i sine=f=300:duration=1 -f lavfi -i "
                       "sine=f=600:duration=1:sample_rate=8000 -map 0 -map 1 -map 2 -c:v mpeg4 -c:a pcm_s16le",
                       file));
    MediaReader reader(file);
    EXPECT_EQ(reader.audioTracks(), 2);
    EXPECT_TRUE(reader.hasAudio());
    EXPECT_EQ(MediaReader::probe(file).audioTracks, 2);
}

TEST(MediaReader, AFileCutShortWhileReadingFails) {
    Folder dir;
    const auto file = dir.path / "long.wav";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=duration=20 -ar 48000", file));
    MediaReader reader(file);
    auto buffer = PcmBuffer::make(reader.format(), 24000);
    ASSERT_EQ(reader.read(*buffer, 24000), 24000u);
    // At 48000 Hz the file holds 960000 frames, and a quarter leaves about 240000. The first read
    // took 24000, so several more succeed before the cut is reached.
    fs::resize_file(file, fs::file_size(file) / 4);
    try {
        while (reader.read(*buffer, 24000) > 0) {
        }
        // Reached when read() returns 0, which would pass the cut off as an ordinary end of file.
        FAIL() << "read past the cut without noticing";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.reason(), "the file was shortened while it was read");
    }

    // A file unlinked while open still reads to its end: its data is still there.
    const auto other = dir.path / "other.wav";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=duration=2 -ar 48000", other));
    MediaReader kept(other);
    fs::remove(other);
    std::int64_t frames = 0;
    while (const auto n = kept.read(*buffer, 24000)) frames += n;
    // 2 s at 48000 Hz.
    EXPECT_EQ(frames, 96000);
}

// A seek lands on the very sample that reading from the start reaches at that time, in every
// kind of file (lossy ones decode from an earlier point and drop what comes before).
TEST(MediaReader, SeekingLandsOnTheSampleReadingThroughReaches) {
    Folder dir;
    // A rising tone: every stretch of it differs from every other, so a misplaced seek shows.
    const std::string chirp = "-f lavfi -i aevalsrc='0.5*sin(2*PI*(200+150*t)*t)':s=44100:d=3 ";
    struct Kind {
        const char* name;
        std::string args;
        // Largest difference allowed for a single sample between reading after a seek and reading
        // straight through.
        float tolerance;
    };
    const Kind kinds[] = {
        {"pcm.wav", chirp + "-c:a pcm_s16le", 1e-6f},
        {"pcm.caf", chirp + "-c:a pcm_s16le", 1e-6f},
        {"aac.m4a", chirp + "-c:a aac -b:a 96k", 2e-3f},
        {"lame.mp3", chirp + "-c:a libmp3lame -b:a 96k", 2e-3f},
        {"flac.flac", chirp, 1e-6f},
        {"video.mp4", "-f lavfi -i testsrc=size=32x32:rate=10:duration=3 " + chirp + "-c:v mpeg4 -c:a aac -shortest", 2e-3f},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const auto file = dir.path / kind.name;
        ASSERT_TRUE(ffmpeg(kind.args, file));
        std::vector<float> through;
        {
            MediaReader reader(file);
            auto buffer = PcmBuffer::make(reader.format(), 4096);
            while (reader.read(*buffer, 4096) > 0)
                through.insert(through.end(), buffer->floatChannel(0), buffer->floatChannel(0) + buffer->frameLength());
        }
        ASSERT_GT(through.size(), 44100u * 2);
        MediaReader reader(file);
        const double rate = reader.format().sampleRate;
        auto buffer = PcmBuffer::make(reader.format(), 2048);
        // Moves the reader off its initial state, so the first seek already starts from the middle
        // of decoding.
        reader.read(*buffer, 2048);
        // Forwards, backwards, to the start and near the end, on one reader.
        for (const double at : {1.2345, 0.5, 2.9, 0.0, 0.01, 2.0}) {
            SCOPED_TRACE(at);
            reader.seek(at);
            // At 44100 Hz, 1.2345 s is 54441.45 samples and rounds to 54441.
            const auto first = static_cast<std::size_t>(std::llround(at * rate));
            EXPECT_EQ(reader.position(), static_cast<std::int64_t>(first));
            const std::uint32_t got = reader.read(*buffer, 2048);
            // Near the end fewer than 2048 frames may be left. Asserting the count first also
            // keeps the index into `through` within bounds in the loop below.
            ASSERT_EQ(got, std::min<std::size_t>(2048, through.size() - first));
            float worst = 0;
            for (std::uint32_t i = 0; i < got; ++i)
                worst = std::max(worst, std::abs(buffer->floatChannel(0)[i] - through[first + i]));
            EXPECT_LE(worst, kind.tolerance);
        }
        reader.seek(10);  // past the end: nothing more
        EXPECT_EQ(reader.read(*buffer, 2048), 0u);
        reader.seek(1);  // and back again
        EXPECT_EQ(reader.read(*buffer, 2048), 2048u);
    }
}

// Everything written to file descriptor 2 between its making and end().
class StandardErrorCapture {
public:
    // Works on the descriptor rather than a stream object, so it also catches what a C library
    // prints.
    explicit StandardErrorCapture(fs::path file) : file_(std::move(file)) {
        // Text still buffered belongs to the old destination and must leave before the switch.
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Puts standard error back even when a failed assertion leaves the test early.
    ~StandardErrorCapture() { end(); }
    // May be called again: `saved_` is -1 after the first call, so the descriptor is restored once
    // and later calls just reread the file.
    std::string end() {
        if (saved_ >= 0) {
            // Flushed before the restore, or buffered text would escape to the terminal and be
            // missing from the result.
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// The library's own lines (a refused playlist, damaged frames) would reach the user's terminal.
TEST(MediaReader, FfmpegWritesNothingOfItsOwn) {
    Folder dir;
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=duration=3 -c:a libmp3lame", dir.path / "sound.mp3"));
    std::ofstream(dir.path / "list.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsound.mp3\n#EXT-X-ENDLIST\n";
    {
        // Opening for both input and output keeps the existing contents. The enclosing block
        // closes the stream, so the damage is written out before the reader opens the file.
        std::fstream damaged(dir.path / "sound.mp3", std::ios::in | std::ios::out | std::ios::binary);
        const auto size = static_cast<std::streamoff>(fs::file_size(dir.path / "sound.mp3"));
        // Overwrites every seventh byte between 30% and 70% of the file. In 10000 bytes that is
        // 3000 up to 7000, or 572 bytes. The beginning stays intact, so there is sound to decode
        // before the damage.
        for (std::streamoff at = size * 3 / 10; at < size * 7 / 10; at += 7) {
            damaged.seekp(at);
            damaged.put('\xFF');
        }
    }
    StandardErrorCapture capture(dir.path / "stderr.txt");
    try {
        MediaReader playlist(dir.path / "list.m3u8");
    } catch (const MediaError&) {
    }
    // Declared outside the try block so that frames counted before an error still count.
    std::int64_t frames = 0;
    try {
        MediaReader reader(dir.path / "sound.mp3");
        auto buffer = PcmBuffer::make(reader.format(), 4096);
        while (const auto n = reader.read(*buffer, 4096)) frames += n;
    } catch (const MediaError&) {
    }
    const std::string written = capture.end();
    // Without any decoded frames, an empty capture would prove nothing about damaged data.
    EXPECT_GT(frames, 0) << "the damaged file was not decoded at all";
    EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace quillora::audio
