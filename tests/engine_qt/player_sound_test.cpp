#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "engine/qt/player.h"
#include "engine_qt/support/qt_app.h"
#include "common/sound_server.h"
#include "platform/pcm_buffer.h"
#include "platform/track_file_writer.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;

double toneLevel(const std::vector<float>& s, double hz, int rate) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        re += s[i] * std::cos(2 * M_PI * hz * double(i) / rate);
        im += s[i] * std::sin(2 * M_PI * hz * double(i) / rate);
    }
    return s.empty() ? 0 : 2 * std::sqrt(re * re + im * im) / double(s.size());
}

// What reaches the private server's null sink, recorded back from its monitor.
class SinkRecorder {
public:
    SinkRecorder() {
        parec_.start("parec", {"--device=quillora_null.monitor", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=1", "--latency-msec=20"});
        // Started once the recording really runs (an idle output hands its sound on in blocks).
        started_ = parec_.waitForStarted(5000) &&
                   test::waitUntil([&] { return parec_.bytesAvailable() >= 9600 * 4; }, 10s);
        take();
    }
    ~SinkRecorder() {
        parec_.terminate();
        parec_.waitForFinished(3000);
    }
    bool started() const { return started_; }
    // The samples recorded since the last call.
    std::vector<float> take() {
        QCoreApplication::processEvents();
        const QByteArray raw = parec_.readAllStandardOutput();
        std::vector<float> samples(static_cast<std::size_t>(raw.size()) / sizeof(float));
        std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
        return samples;
    }

private:
    QProcess parec_;
    bool started_ = false;
};

// The strongest level of a tone over 0.1 s windows.
double peakToneLevel(const std::vector<float>& samples, double hz) {
    double best = 0;
    for (std::size_t at = 0; at + 4800 <= samples.size(); at += 2400) {
        const std::vector<float> window(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                        samples.begin() + static_cast<std::ptrdiff_t>(at + 4800));
        best = std::max(best, toneLevel(window, hz, 48000));
    }
    return best;
}

// How far this process has read into `file` (the furthest of its descriptors open on it), in
// bytes; -1 when it is not open.
std::int64_t readOffset(const std::filesystem::path& file) {
    std::int64_t furthest = -1;
    const std::filesystem::path target = std::filesystem::canonical(file);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != target || ec) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::int64_t at = 0;
        if (info >> key >> at && key == "pos:") furthest = std::max(furthest, at);
    }
    return furthest;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file of one kind holding a steady tone, made the way such files come to the player.
bool makeToneFile(const std::string& kind, const std::filesystem::path& file, double hz, double seconds) {
    const std::string tone = "-f lavfi -i 'aevalsrc=0.5*sin(" + std::to_string(hz) + "*2*PI*t):s=44100:d=" +
                             std::to_string(seconds) + "' ";
    const std::string out = " '" + file.string() + "'";
    const std::string ffmpeg = "ffmpeg -nostdin -y -v error ";
    if (kind == "m4a") return run(ffmpeg + tone + "-c:a aac -b:a 96k" + out);
    if (kind == "wav") return run(ffmpeg + tone + "-ac 2 -c:a pcm_s16le" + out);
    if (kind == "mp3") return run(ffmpeg + tone + "-c:a libmp3lame -b:a 96k" + out);
    if (kind == "video")
        return run(ffmpeg + "-f lavfi -i testsrc=size=64x64:rate=10:d=" + std::to_string(seconds) + " " + tone +
                   "-c:v mpeg4 -c:a aac -shortest" + out);
    if (kind == "sph") {
        // NIST SPHERE: only the audio-file reader knows it; the import keeps such files as they are.
        const std::string wav = file.string() + ".wav";
        return run(ffmpeg + tone + "-ar 16000 -c:a pcm_s16le '" + wav + "'") && run("sox '" + wav + "'" + out);
    }
    if (kind == "caf") {
        // A track file as the recorder writes it.
        audio::TrackFileWriter writer(file);
        auto buffer = audio::PcmBuffer::make({audio::SampleKind::float32, 48000, 1, false}, 4800);
        for (int block = 0; block < static_cast<int>(seconds * 10); ++block) {
            for (int i = 0; i < 4800; ++i)
                buffer->floatChannel(0)[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * (block * 4800 + i) / 48000.0));
            buffer->setFrameLength(4800);
            writer.write(*buffer);
        }
        return true;
    }
    return false;
}

// Seconds of tone in a recording of the sink: a sample counts when a peak of at least half the
// tone's amplitude (0.5) lies within 2.5 ms of it, longer than a period of the lowest tone. What
// the output played as silence (it ran dry on a busy machine) does not count.
double toneSeconds(const std::vector<float>& s) {
    constexpr std::ptrdiff_t reach = 120;
    const auto n = static_cast<std::ptrdiff_t>(s.size());
    std::vector<std::ptrdiff_t> lastLoud(s.size());
    std::ptrdiff_t last = -reach - 1;
    for (std::ptrdiff_t i = 0; i < n; ++i) lastLoud[static_cast<std::size_t>(i)] = last = std::abs(s[static_cast<std::size_t>(i)]) > 0.25f ? i : last;
    std::ptrdiff_t next = n + reach + 1;
    std::size_t count = 0;
    for (std::ptrdiff_t i = n - 1; i >= 0; --i) {
        if (std::abs(s[static_cast<std::size_t>(i)]) > 0.25f) next = i;
        if (next - i <= reach || i - lastLoud[static_cast<std::size_t>(i)] <= reach) ++count;
    }
    return double(count) / 48000;
}

// Adds to `heard` what `take` brings until all that was played has come through: some tone, then
// half a second without. However late a busy machine hands the sound on, nothing is cut off.
bool recordUntilQuiet(const std::function<std::vector<float>()>& take, std::vector<float>& heard) {
    return test::waitUntil(
        [&] {
            const std::vector<float> more = take();
            heard.insert(heard.end(), more.begin(), more.end());
            return heard.size() > 24000 && toneSeconds(std::vector<float>(heard.end() - 24000, heard.end())) == 0 &&
                   toneSeconds(heard) > 0;
        },
        30s);
}

class PlayerSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestSoundServer();
        test::ensureQtApp();
        test::isolateSettings();
        QSettings("Quillora", "Quillora").clear();
    }
    QTemporaryDir dir;
};

// Every kind of file the import keeps plays at the rate set before it was loaded: the position
// moves by that rate against the sound that reached the sink, and the tone keeps its pitch.
TEST_F(PlayerSoundTest, EveryKindOfFilePlaysAtTheRateSetBeforeLoading) {
    SinkRecorder sink;
    ASSERT_TRUE(sink.started());
    const std::pair<const char*, double> kinds[] = {{"m4a", 440}, {"caf", 520}, {"wav", 600},
                                                    {"sph", 680}, {"mp3", 760}, {"video", 840}};
    for (const auto& [kind, hz] : kinds) {
        const std::filesystem::path file = dir.filePath(QString("tone-") + kind).toStdString() + (std::string(kind) == "video" ? ".mp4" : "." + std::string(kind));
        ASSERT_TRUE(makeToneFile(kind, file, hz, 3)) << kind;
        for (const float rate : {0.5f, 1.0f, 2.0f}) {
            SCOPED_TRACE(std::string(kind) + " at " + std::to_string(rate));
            Player player;
            player.setRate(rate);
            player.load(file);
            ASSERT_TRUE(player.error().isEmpty()) << player.error().toStdString();
            EXPECT_NEAR(player.duration(), 3, 0.1);
            sink.take();
            const double from = player.time();
            const auto began = std::chrono::steady_clock::now();
            player.play();
            ASSERT_TRUE(player.isPlaying());
            // Until the position says 1.2 s of sound at this rate were heard.
            const double until = from + 1.2 * rate;
            ASSERT_TRUE(test::waitUntil([&] { return player.time() >= until || !player.isPlaying(); }, 30s))
                << "the position did not move";
            player.pause();
            const double media = player.time() - from;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            EXPECT_TRUE(player.error().isEmpty()) << player.error().toStdString();
            EXPECT_GE(media, until - from - 0.05) << "playback ended early";
            std::vector<float> heard;
            ASSERT_TRUE(recordUntilQuiet([&] { return sink.take(); }, heard))
                << "the tone never reached the sink, or never stopped";
            // The position moves by the rate against the sound played, however unevenly a busy
            // machine let it play.
            const double played = toneSeconds(heard);
            EXPECT_NEAR(media / played, rate, 0.1 * rate) << media << " s of the file in " << played << " s of sound";
            std::cout << kind << " at " << rate << ": " << media << " s of the file in " << played << " s of sound, " << wall
                      << " s on the clock" << std::endl;
            const double level = peakToneLevel(heard, hz);
            EXPECT_GT(level, 0.15) << "the tone did not reach the sink";
            // The stretch keeps the pitch: nothing at the pitch the speed change would give.
            EXPECT_LT(peakToneLevel(heard, hz * rate == hz ? hz * 1.5 : hz * rate), level / 5);
        }
    }
}

// A position given in the same turn as the load is where playback starts.
TEST_F(PlayerSoundTest, APositionGivenRightAfterLoadingIsHonoured) {
    const std::string file = dir.filePath("two.m4a").toStdString();
    ASSERT_TRUE(run("ffmpeg -nostdin -y -v error -f lavfi -i 'aevalsrc=0.5*sin(660*2*PI*t):s=48000:d=1.5' -f lavfi -i "
                    "'aevalsrc=0.5*sin(880*2*PI*t):s=48000:d=1.5' -filter_complex '[0][1]concat=n=2:v=0:a=1' -c:a aac '" +
                    file + "'"));
    SinkRecorder sink;
    ASSERT_TRUE(sink.started());
    struct Case {
        const char* what;
        std::function<void(Player&)> start;
    };
    const Case cases[] = {
        {"seek, then play", [](Player& p) { p.seek(2.0); p.play(); }},
        {"play from", [](Player& p) { p.play(2.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Player player;
        player.load(std::filesystem::path(file));
        sink.take();
        c.start(player);
        EXPECT_NEAR(player.time(), 2.0, 0.05);
        ASSERT_TRUE(test::waitUntil([&] { return player.time() > 2.3; }, 30s));
        player.pause();
        const double media = player.time() - 2.0;
        std::vector<float> heard;
        ASSERT_TRUE(recordUntilQuiet([&] { return sink.take(); }, heard)) << "the tone never reached the sink";
        EXPECT_GT(peakToneLevel(heard, 880), 0.15);
        EXPECT_LT(peakToneLevel(heard, 660), 0.05) << "played from the start";
        // The position moved on from there by the sound heard, however long a busy machine took.
        EXPECT_NEAR(media, toneSeconds(heard), 0.1) << "position moved " << media << " s, " << toneSeconds(heard) << " s heard";
    }
}

// Files that cannot be played, a file damaged while it plays and a missing sound server all end
// in the error, never in a player that claims to play.
TEST_F(PlayerSoundTest, FailuresReachTheErrorAndStopPlayback) {
    {
        const std::string junk = dir.filePath("junk.m4a").toStdString();
        std::ofstream(junk) << "not audio at all, only text that claims to be audio";
        Player player;
        player.load(std::filesystem::path(junk));
        EXPECT_TRUE(player.error().startsWith("This audio cannot be played: ")) << player.error().toStdString();
        EXPECT_EQ(player.duration(), 0);
        player.play();
        EXPECT_FALSE(player.isPlaying());
    }
    {
        // Cut short while it plays: the reader notices at the cut (or after the little it had
        // already taken in when the file was opened).
        const std::string wav = dir.filePath("long.wav").toStdString();
        ASSERT_TRUE(run("ffmpeg -nostdin -y -v error -f lavfi -i sine=f=500:d=12 -ar 48000 '" + wav + "'"));
        Player player;
        player.setRate(2);
        player.load(std::filesystem::path(wav));
        player.play();
        ASSERT_TRUE(test::waitUntil([&] { return player.time() > 0.2; }, 5s));
        // The cut lies a second of the file ahead of all the player has read, however far a busy
        // machine let it get: with the sound server held still, it reads no further meanwhile.
        const double bytesPerSecond = double(std::filesystem::file_size(wav)) / 12;
        ASSERT_TRUE(test::freezeTestSoundServer(true));
        const std::int64_t read = readOffset(wav);
        const auto cut = static_cast<std::uintmax_t>(double(read) + bytesPerSecond);
        const bool inside = read >= 0 && cut < std::filesystem::file_size(wav);
        if (inside) std::filesystem::resize_file(wav, cut);
        ASSERT_TRUE(test::freezeTestSoundServer(false));
        ASSERT_TRUE(inside) << "read up to " << read << " of " << std::filesystem::file_size(wav) << " bytes";
        ASSERT_TRUE(test::waitUntil([&] { return !player.isPlaying(); }, 30s));
        EXPECT_EQ(player.error().toStdString(), "This audio cannot be played: The file \u201Clong.wav\u201D could not be read "
                                                "(the file was shortened while it was read).");
        EXPECT_LT(player.time(), double(cut) / bytesPerSecond + 0.3) << "played past the cut";
    }
    {
        const std::string wav = dir.filePath("short.wav").toStdString();
        ASSERT_TRUE(run("ffmpeg -nostdin -y -v error -f lavfi -i sine=d=1 '" + wav + "'"));
        const std::string server = qEnvironmentVariable("PULSE_SERVER").toStdString();
        setenv("PULSE_SERVER", ("unix:" + dir.filePath("no-server").toStdString()).c_str(), 1);
        Player player;
        player.load(std::filesystem::path(wav));
        EXPECT_TRUE(player.error().isEmpty());  // the file is fine
        player.play();
        setenv("PULSE_SERVER", server.c_str(), 1);
        EXPECT_FALSE(player.isPlaying());
        EXPECT_TRUE(player.error().startsWith("This audio cannot be played: The sound output could not be used"))
            << player.error().toStdString();
        // Once a server is there again, playing works and the error is gone.
        player.play();
        EXPECT_TRUE(player.isPlaying());
        EXPECT_TRUE(player.error().isEmpty());
    }
}

// Plays two tones in a row through the player into the private server's null sink and records it back from
// the sink's monitor.
TEST(PlayerSound, PlaysIntoTheSoundServer) {
    test::useTestSoundServer();
    test::ensureQtApp();
    test::isolateSettings();
    QTemporaryDir dir;
    const std::string tone = dir.filePath("tone.wav").toStdString();
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i 'aevalsrc=0.5*sin(660*2*PI*t):s=48000:d=0.75' -f lavfi -i 'aevalsrc=0.5*sin(880*2*PI*t):s=48000:d=0.75' -filter_complex '[0][1]concat=n=2:v=0:a=1' '" + tone + "'").c_str()),
              0);
    Player player;
    player.load(std::filesystem::path(tone));
    ASSERT_TRUE(player.error().isEmpty()) << player.error().toStdString();
    EXPECT_NEAR(player.duration(), 1.5, 0.01);  // known at once

    QProcess recorder;
    recorder.start("parec", {"--device=quillora_null.monitor", "--raw", "--format=float32le", "--rate=48000",
                             "--channels=1", "--latency-msec=20"});
    ASSERT_TRUE(recorder.waitForStarted(5000));
    // An idle output hands its sound on in large blocks: wait until the recording has really
    // begun, so its start lies before playback.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.bytesAvailable() >= 19200 * 4; }, 10s));

    const auto started = std::chrono::steady_clock::now();
    player.play(0.0);
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(test::waitUntil([&] { return player.time() > 0.3; }, 30s)) << "the position never moved";
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(test::waitUntil([&] { return !player.isPlaying(); }, 30s)) << "playback never ended";
    // The end comes once all of it has been heard, not when it was handed to the server.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1450ms);
    EXPECT_GT(player.time(), 1.3);
    // The sound server may still hold the last part of the audio when the player reports the end.
    std::vector<float> samples;
    const bool quiet = recordUntilQuiet(
        [&] {
            QCoreApplication::processEvents();
            const QByteArray raw = recorder.readAllStandardOutput();
            std::vector<float> more(static_cast<std::size_t>(raw.size()) / sizeof(float));
            std::memcpy(more.data(), raw.constData(), more.size() * sizeof(float));
            return more;
        },
        samples);
    recorder.terminate();
    recorder.waitForFinished(3000);
    ASSERT_TRUE(quiet) << "the sound never reached the sink, or never stopped";
    ASSERT_GT(samples.size(), 48000u) << "nothing was recorded";
    // Both halves of the file reached the sink, the first tone and then the second, at the level
    // they were written. (On a loaded machine the sound server may skip bits of either.)
    double first = 0, second = 0;
    std::size_t firstAt = 0, secondAt = 0;
    for (std::size_t at = 0; at + 4800 <= samples.size(); at += 2400) {
        const std::vector<float> window(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                        samples.begin() + static_cast<std::ptrdiff_t>(at + 4800));
        if (const double l = toneLevel(window, 660, 48000); l > first) first = l, firstAt = at;
        if (const double l = toneLevel(window, 880, 48000); l > second) second = l, secondAt = at;
    }
    EXPECT_GT(first, 0.15);
    EXPECT_GT(second, 0.15);
    EXPECT_LT(firstAt, secondAt);
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 0.5f, 0.08f);  // not made louder or softer on the way
    EXPECT_LT(toneLevel(std::vector<float>(samples.begin(), samples.begin() + 9600), 660, 48000), 0.01)
        << "sound before playback started";
}

}  // namespace
}  // namespace quillora
