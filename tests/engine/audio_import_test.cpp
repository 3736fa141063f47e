/*
 * Exercises the two ways sound becomes AAC: importAudio, which encodes a user's file or else
 * copies it, and compressRecording, which replaces a track by a smaller copy only if that copy
 * measures long enough. Import sources and results live in separate temporary folders, so
 * `written` shows what an import left behind. Results are judged from outside, by ffprobe,
 * decoding or duration. Failed and cancelled imports share one rule: neither the final file nor a
 * hidden temporary one may remain.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <fstream>

#include "engine/audio_tools.h"
#include "platform/media_error.h"
#include "engine/support/audio_fixtures.h"
#include "engine/support/track_probe.h"
#include "platform/task.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Returns ffprobe's CSV line for the audio stream, such as "aac,44100,2". Trailing newlines and
// commas are stripped so that a single field can be compared or parsed. The result is empty when
// nothing was printed, and std::stoi on that would throw.
std::string probe(const fs::path& file, const std::string& entries) {
    const std::string cmd = "ffprobe -v error -select_streams a -show_entries " + entries + " -of csv=p=0 " + test::quote(file);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

// Everything in the folder but the source files the test made.
std::vector<std::string> written(const fs::path& folder) {
    // Names beginning with `audio` cover final files and copies such as audio.sph; names beginning
    // with a dot cover hidden temporaries.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("audio", 0) == 0 || e.path().filename().string()[0] == '.')
            names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// gtest builds a new fixture object for each test, so both folders start out empty every time.
class AudioImport : public ::testing::Test {
protected:
    test::TempDir src;
    test::TempDir dst;
    // The requested target ends in .m4a, though a source that is copied and not encoded lands
    // beside it under another extension.
    fs::path to() const { return dst / "audio.m4a"; }
};

TEST_F(AudioImport, AudioAndVideoBecomeAacInM4aWithThePresetSettings) {
    ASSERT_EQ(test::run("ffmpeg -nostdin -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a libmp3lame " +
                        test::quote(src / "song.mp3")),
              0);
    ASSERT_EQ(test::run("ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i "
                        "sine=frequency=500:sample_rate=22050:duration=2 -c:v mpeg4 -c:a aac -ac 1 -shortest " +
                        test::quote(src / "clip.mov")),
              0);
    test::writeWav(src / "odd.wav", 37800, 1, 37800, test::sine(300, 37800), test::WavSample::int16);
    struct Case {
        std::string name;
        double seconds;
        std::string stream;  // codec, rate, channels, bit rate class
    };
    const Case cases[] = {
        {"song.mp3", 3.0, "aac,44100,2"},
        {"clip.mov", 2.0, "aac,22050,1"},
        {"odd.wav", 1.0, "aac,44100,1"},  // a rate the encoder lacks: the next one up
    };
    // The cases share one target, so from the second on, an existing audio.m4a has to be replaced
    // without an error or a leftover.
    for (const auto& c : cases) {
        const auto result = AudioTools::importAudio(src / c.name, to());
        EXPECT_EQ(result.file, to()) << c.name;
        // AAC works in frames of 1024 samples, so padding can stretch the sound a little: one
        // frame at 22050 Hz is about 0.046 s.
        EXPECT_NEAR(result.duration, c.seconds, 0.08) << c.name;
        EXPECT_EQ(probe(to(), "stream=codec_name,sample_rate,channels"), c.stream) << c.name;
        const auto bitRate = std::stoi(probe(to(), "stream=bit_rate"));
        // The nominal rate is 64 kbit/s per channel, with the channel count read off the last
        // character of the expected stream. Clips this short stray from it, hence the 35 %.
        const int nominal = c.stream.back() == '2' ? 128000 : 64000;
        EXPECT_NEAR(bitRate, nominal, nominal * 0.35) << c.name;
        EXPECT_EQ(written(dst.path()), std::vector<std::string>{"audio.m4a"}) << c.name;
    }
    // The target now holds the last case, odd.wav. Its tone must still be at 300 Hz; samples
    // merely relabelled from 37800 to 44100 would play it at 350 Hz.
    const auto sound = test::decodeMono48k(to());
    EXPECT_GT(test::toneLevel(sound, 300, 0.2, 0.8), 0.2);
}

TEST_F(AudioImport, BadInputGivesItsSentenceAndLeavesNothing) {
    std::ofstream(src / "zero.mp3");
    std::ofstream(src / "notes.mp3") << "These are meeting notes, typed, not recorded.\n" << std::string(4000, 'x');
    ASSERT_EQ(test::run("ffmpeg -nostdin -f lavfi -i sine=duration=4 -c:a aac " + test::quote(src / "full.m4a")), 0);
    // ffmpeg puts the index of an M4A at the end by default, so the first half alone has sound
    // data but no way to locate it.
    fs::copy_file(src / "full.m4a", src / "cut.m4a");
    fs::resize_file(src / "cut.m4a", fs::file_size(src / "full.m4a") / 2);
    ASSERT_EQ(test::run("ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -c:v mpeg4 " +
                        test::quote(src / "mute.mp4")),
              0);
    fs::create_directory(src / "folder.wav");
    // Reading a pipe without a writer blocks, and /dev/zero never ends, so the file type has to be
    // checked before any reading.
    ASSERT_EQ(mkfifo((src / "pipe.mp3").c_str(), 0600), 0);
    const std::string noSound = "This file has no sound to transcribe.";
    const std::string notRegular = "The audio could not be read (not a regular file).";
    struct Case {
        fs::path file;
        std::string sentence;
    };
    // Two groups: regular files without usable sound share one sentence, while a path that is
    // missing or not a regular file says why it could not be read.
    const Case cases[] = {
        {src / "zero.mp3", noSound},
        {src / "notes.mp3", noSound},
        {src / "cut.m4a", noSound},
        {src / "mute.mp4", noSound},
        {src / "folder.wav", notRegular},
        {src / "pipe.mp3", notRegular},
        {"/dev/zero", notRegular},
        {src / "missing.mp3", "The audio could not be read (No such file or directory)."},
    };
    for (const auto& c : cases) {
        // The import runs as a task so that a hang is reported after 10 s together with the file's
        // name.
        Task<std::string> task([&](std::stop_token) -> std::string {
            try {
                AudioTools::importAudio(c.file, to());
                // No case expects this text, so an import that succeeds shows up as a mismatch.
                return "imported";
            } catch (const AudioError& e) {
                // Only an AudioError becomes a sentence here; another exception type would surface
                // from task.get().
                return e.what();
            }
        });
        ASSERT_TRUE(task.waitFor(std::chrono::seconds(10))) << c.file << " hangs";
        EXPECT_EQ(task.get(), c.sentence) << c.file;
        EXPECT_TRUE(written(dst.path()).empty()) << c.file;
    }
}

// The file is written under a hidden temporary name; a failure names the file the user will see.
TEST_F(AudioImport, AFailedWriteNamesTheFileTheUserWillSee) {
    // 20 s at around 64 kbit/s come to about 160 KB, ten times the 16 KB limit below, so the
    // encoder runs into it midway.
    test::writeWav(src / "talk.wav", 48000, 1, 48000 * 20, test::sine(440, 48000));
    struct Case {
        const char* name;
        fs::path to;
        rlim_t sizeLimit;  // of any file this process writes
        std::string sentence;
    };
    // A file size limit plays the part of a full disk, as both make a write fail partway. The
    // first case fails earlier, when the file is created. The bracketed text is the system's own
    // message for the error.
    const Case cases[] = {
        {"folder gone", dst / "gone" / "audio.m4a", RLIM_INFINITY,
         "The file \u201Caudio.m4a\u201D could not be created (No such file or directory)."},
        {"disk full", to(), 16 * 1024, "The file \u201Caudio.m4a\u201D could not be written (File too large)."},
    };
    for (const auto& c : cases) {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        // Only the soft limit is lowered. The hard limit stays, because an unprivileged process
        // could not raise that again afterwards.
        limited.rlim_cur = c.sizeLimit;
        auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        std::string sentence = "imported";
        try {
            AudioTools::importAudio(src / "talk.wav", c.to);
        } catch (const Error& e) {
            sentence = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // The limit and the handler go back before the checks below, since gtest's own output may
        // go to a file and would fall under the limit.
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(sentence, c.sentence) << c.name;
        EXPECT_TRUE(written(dst.path()).empty()) << c.name;
    }
}

TEST_F(AudioImport, AHugeClaimedLengthIsMeasuredNotBelieved) {
    test::writeWav(src / "liar.wav", 48000, 1, 48000, test::sine(440, 48000), test::WavSample::int16);
    {
        // `in` together with `out` keeps the existing contents; `out` alone would truncate the
        // file. The inner scope closes the stream before the import reads it.
        std::fstream f(src / "liar.wav", std::ios::in | std::ios::out | std::ios::binary);
        const unsigned char huge[4] = {0xf0, 0xff, 0xff, 0x7f};  // data chunk claims ~2 GB
        // Offset 40 is the size field of the data chunk: 12 bytes of RIFF header, 24 of format
        // chunk and the 4 letters "data" precede it. It is little-endian, so the bytes above read
        // 0x7ffffff0.
        f.seekp(40);
        f.write(reinterpret_cast<const char*>(huge), 4);
    }
    const auto result = AudioTools::importAudio(src / "liar.wav", to());
    // The file really holds 48000 frames of 2 bytes, 1 s; the claimed size would amount to more
    // than six hours.
    EXPECT_NEAR(result.duration, 1.0, 0.05);
}

TEST_F(AudioImport, SoundThatOnlyTheAudioFileReaderOpensIsCopied) {
    ASSERT_EQ(test::run("sox -n -r 16000 -c 1 -b 16 " + test::quote(src / "Interview.SPH") + " synth 1.5 sine 440"), 0);
    // The same bytes without an extension, so the format has to be recognised from the contents.
    fs::copy_file(src / "Interview.SPH", src / "Interview");
    struct Case {
        std::string name;
        std::string copy;
    };
    // A copy takes the stem of the requested target and the source's extension in lower case,
    // since its bytes are not M4A. A source without an extension gives a bare name.
    for (const Case& c : {Case{"Interview.SPH", "audio.sph"}, Case{"Interview", "audio"}}) {
        // A file already under the copy's name must be overwritten and not stop the import.
        std::ofstream(dst / c.copy) << "stale";
        const auto result = AudioTools::importAudio(src / c.name, to());
        EXPECT_EQ(result.file, dst / c.copy);
        EXPECT_NEAR(result.duration, 1.5, 0.01);
        EXPECT_EQ(fs::file_size(result.file), fs::file_size(src / c.name));  // unchanged
        EXPECT_TRUE(fs::exists(src / c.name));                                 // source kept
        fs::remove(result.file);
    }
}

// Promptly is measured in sound, not time: a busy machine may hold either thread up for long, but
// once asked to stop the import may encode no more than a fifth of the five minutes (the file on
// disk lags what was encoded by the muxer's buffer, about half a minute of sound).
TEST_F(AudioImport, CancellationStopsALongImportPromptly) {
    const auto big = src / "long.wav";
    constexpr int seconds = 300;
    // f × 7919 mod 2000 scatters neighbouring samples between -0.5 and 0.5, a noise-like signal
    // that keeps the encoder busy and its output growing.
    test::writeWav(big, 48000, 1, 48000 * seconds,
                   [](std::int64_t f, int) { return float((f * 7919) % 2000) / 2000 - 0.5f; }, test::WavSample::int16);
    // task.cancel() below sets the `stop` token handed on here, which is how the request reaches
    // importAudio.
    Task<void> task([&](std::stop_token stop) { AudioTools::importAudio(big, to(), stop); });
    // A second name for the hidden file being written keeps its bytes readable after the import
    // removes it. Cancelled once sound is being written.
    const fs::path progress = src / "progress.m4a";
    // Bounds the search for the hidden file: if its name stopped matching, the loop would
    // otherwise run until the import ended.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // waitFor serves as the 1 ms pause between polls and as proof that the import is still
        // running.
        ASSERT_FALSE(task.waitFor(std::chrono::milliseconds(1))) << "the import ended before it could be cancelled";
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no file being written appeared";
        // Error codes replace exceptions because the import may change the folder while it is
        // listed, and because linking again fails once `progress` exists. Both are harmless and
        // the next round tries again.
        std::error_code ec;
        // The link is made in `src`, where `written` does not look. A hard link needs both folders
        // on one file system.
        for (const auto& e : fs::directory_iterator(dst.path(), ec))
            if (e.path().filename().string().rfind(".audio.m4a", 0) == 0) fs::create_hard_link(e.path(), progress, ec);
        if (fs::exists(progress) && fs::file_size(progress) > 1024) break;  // sound, not just the header
    }
    task.cancel();
    const auto whenAsked = fs::file_size(progress);
    ASSERT_TRUE(task.waitFor(std::chrono::seconds(60)));
    // The exception thrown inside the import crosses to this thread through get().
    EXPECT_THROW(task.get(), Cancelled);
    const auto atTheEnd = fs::file_size(progress);
    // 64000 / 8 = 8000 bytes a second, × 300 s / 5 = 480000 bytes.
    const std::uintmax_t fifth = 64000 / 8 * seconds / 5;  // 64 kbit/s mono
    EXPECT_LT(atTheEnd - whenAsked, fifth) << whenAsked << " bytes when asked, " << atTheEnd << " at the end";
    EXPECT_TRUE(written(dst.path()).empty());
}

// `seconds` of a quiet tone in the record format.
std::unique_ptr<audio::PcmBuffer> tone(double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * 48000);
    auto b = audio::PcmBuffer::make(AudioTools::recordFormat(), frames);
    // 0.05 radians a frame is about 382 Hz at 48 kHz.
    for (std::uint32_t i = 0; i < frames; ++i) b->floatChannel(0)[i] = 0.3f * float(std::sin(i * 0.05));
    b->setFrameLength(frames);
    return b;
}

// A finished track file of `seconds` of that tone.
void writeTrack(const fs::path& path, double seconds) {
    // The writer is a temporary, destroyed at the end of this statement, so the file is finished
    // before the caller reads it.
    AudioTools::newRecordingFile(path)->write(*tone(seconds));
}

TEST(AudioCompress, KeepsTheCopyOnlyWhenItChecksOut) {
    test::TempDir dir;
    writeTrack(dir / "recording.caf", 3);
    AudioTools::newRecordingFile(dir / "others.caf");  // empty track
    // Text, not AAC: an unchanged size later shows that the file was left alone and not encoded
    // again.
    std::ofstream(dir / "me.m4a") << "already compressed";

    const auto kept = AudioTools::compressRecording(dir / "recording.caf");
    EXPECT_EQ(kept, dir / "recording.m4a");
    EXPECT_FALSE(fs::exists(dir / "recording.caf"));
    EXPECT_NEAR(AudioTools::duration(kept), 3.0, 0.05);
    EXPECT_EQ(probe(kept, "stream=codec_name,sample_rate,channels"), "aac,48000,1");

    // The return value names the file to use from now on. An empty track, a finished M4A and a
    // missing file all give back the argument itself, with no exception.
    EXPECT_EQ(AudioTools::compressRecording(dir / "others.caf"), dir / "others.caf");
    EXPECT_FALSE(fs::exists(dir / "others.m4a"));
    EXPECT_EQ(AudioTools::compressRecording(dir / "me.m4a"), dir / "me.m4a");
    EXPECT_EQ(fs::file_size(dir / "me.m4a"), std::string("already compressed").size());
    EXPECT_EQ(AudioTools::compressRecording(dir / "gone.caf"), dir / "gone.caf");
}

TEST(AudioCompress, AShortOrFailedCopyNeverCostsTheTrack) {
    // The track is the recording itself: it goes only for a copy that measures at least its length
    // less half a second.
    auto aacOf = [](double seconds) {
        // Ignores the source and writes a real M4A of the chosen length, so a copy can be made
        // shorter than the 3 s track by an exact amount.
        return [seconds](const fs::path&, const fs::path& to, const std::stop_token&) -> std::int64_t {
            audio::AacWriter writer(to, AudioTools::aacSettings());
            if (seconds > 0) writer.write(*tone(seconds));
            writer.finish();
            return std::max<std::int64_t>(writer.frames(), 1);  // claims sound even when it wrote none
        };
    };
    // Leaves a broken file at the target before throwing, so the clean-up after a failed export is
    // tested as well.
    auto failing = [](const fs::path&, const fs::path& to, const std::stop_token&) -> std::int64_t {
        std::ofstream(to) << "half an M4A";
        throw audio::MediaError::file("written", "recording.m4a", "disk full");
    };
    // A return of 0 frames reports that no sound was found; the file left at the target must still
    // go.
    auto silent = [](const fs::path&, const fs::path& to, const std::stop_token&) -> std::int64_t {
        std::ofstream(to) << "no sound";
        return 0;
    };
    struct Case {
        const char* name;
        AudioTools::detail::CopyFn copy;
        bool copyKept;
    };
    // 3 s less half a second puts the border at 2.5 s: 2.6 s passes and 2.4 s does not. The 0 s
    // copy claims one frame, so only measuring the file can expose it.
    const Case cases[] = {
        {"a copy 0.4 s short", aacOf(2.6), true},
        {"a copy 0.6 s short", aacOf(2.4), false},
        {"a copy of 0 s", aacOf(0), false},
        {"an export that fails", failing, false},
        {"an export that finds no sound", silent, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        writeTrack(dir / "recording.caf", 3);
        const auto trackSize = fs::file_size(dir / "recording.caf");
        // This form takes the copy function as an argument, so the decision to keep or drop a
        // track is tested apart from the real encoder.
        const auto kept = AudioTools::detail::compressRecording(dir / "recording.caf", {}, c.copy);
        if (c.copyKept) {
            EXPECT_EQ(kept, dir / "recording.m4a") << c.name;
            EXPECT_FALSE(fs::exists(dir / "recording.caf")) << c.name;
            // The checks below are for tracks that must survive.
            continue;
        }
        EXPECT_EQ(kept, dir / "recording.caf") << c.name;
        ASSERT_TRUE(fs::exists(dir / "recording.caf")) << c.name;
        EXPECT_EQ(fs::file_size(dir / "recording.caf"), trackSize) << c.name;
        EXPECT_NEAR(AudioTools::duration(dir / "recording.caf"), 3.0, 0.01) << c.name;
        EXPECT_FALSE(fs::exists(dir / "recording.m4a")) << c.name << ": a copy was kept";
    }
}

}  // namespace
}  // namespace quillora
