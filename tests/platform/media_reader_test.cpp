#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/media_error.h"
#include "platform/media_reader.h"

namespace quillora::audio {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("quillora-media-" + std::to_string(std::random_device{}()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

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
    MediaReader real(dir.path / "real.wav");
    EXPECT_TRUE(real.hasAudio());
    EXPECT_EQ(real.audioTracks(), 1);
}

TEST(MediaReader, CountsOnlyAudioStreamsAndPicksOne) {
    Folder dir;
    const auto file = dir.path / "two.mkv";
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
    fs::resize_file(file, fs::file_size(file) / 4);
    try {
        while (reader.read(*buffer, 24000) > 0) {
        }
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
    EXPECT_EQ(frames, 96000);
}

// Everything written to file descriptor 2 between its making and end().
class StandardErrorCapture {
public:
    explicit StandardErrorCapture(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StandardErrorCapture() { end(); }
    std::string end() {
        if (saved_ >= 0) {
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
        std::fstream damaged(dir.path / "sound.mp3", std::ios::in | std::ios::out | std::ios::binary);
        const auto size = static_cast<std::streamoff>(fs::file_size(dir.path / "sound.mp3"));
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
    std::int64_t frames = 0;
    try {
        MediaReader reader(dir.path / "sound.mp3");
        auto buffer = PcmBuffer::make(reader.format(), 4096);
        while (const auto n = reader.read(*buffer, 4096)) frames += n;
    } catch (const MediaError&) {
    }
    const std::string written = capture.end();
    EXPECT_GT(frames, 0) << "the damaged file was not decoded at all";
    EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace quillora::audio
