#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "platform/media_error.h"
#include "platform/pulse_player.h"

namespace quillora::audio {
namespace {

namespace fs = std::filesystem;
using test::toneLevel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("quillora-play-" + std::to_string(std::random_device{}()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

fs::path toneFile(const Folder& dir, const std::string& name, double seconds) {
    const fs::path file = dir.path / name;
    const std::string command = "ffmpeg -nostdin -y -v error -f lavfi -i sine=f=440:d=" + std::to_string(seconds) + " '" +
                                file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return file;
}

// Waits until the position has moved past `beyond` (the output has begun to sound).
bool waitForPosition(const PulsePlayer& player, double beyond, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (player.position() > beyond) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// What reaches the private server's null sink, recorded from its monitor on a thread of its own.
// The sink runs on the server's clock, so the recording shows how the sound really played,
// however late a busy machine hands it on.
class SinkRecorder {
public:
    SinkRecorder() {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {"parec", "--device=quillora_null.monitor", "--raw", "--format=float32le",
                              "--rate=48000", "--channels=1", "--latency-msec=20", nullptr};
        const bool spawned = posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (!spawned) {
            close(out[0]);
            pid_ = -1;
            return;
        }
        fd_ = out[0];
        reader_ = std::thread([this] {
            std::vector<char> raw;
            char block[4096];
            for (;;) {
                const ssize_t n = read(fd_, block, sizeof block);
                if (n <= 0) break;
                raw.insert(raw.end(), block, block + n);
                const std::size_t whole = raw.size() / sizeof(float);
                std::lock_guard lock(m_);
                const std::size_t at = samples_.size();
                samples_.resize(at + whole);
                std::memcpy(samples_.data() + at, raw.data(), whole * sizeof(float));
                raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
            }
        });
    }
    ~SinkRecorder() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    // Waits until the recording runs (an idle output hands its sound on in blocks).
    bool started() {
        return pid_ > 0 && waitFor([&] { return samples_.size() >= 9600; });
    }
    // The samples recorded since the last call.
    std::vector<float> take() {
        std::lock_guard lock(m_);
        return std::exchange(samples_, {});
    }
    // Waits until all that was played has come through: some sound, then half a second of silence.
    std::vector<float> takeUntilQuiet() {
        std::vector<float> heard;
        const auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            const std::vector<float> more = take();
            heard.insert(heard.end(), more.begin(), more.end());
            if (heard.size() > 24000) {
                const bool loud = std::any_of(heard.begin(), heard.end() - 24000, [](float v) { return std::abs(v) > 0.25f; });
                const bool quiet = std::none_of(heard.end() - 24000, heard.end(), [](float v) { return std::abs(v) > 0.25f; });
                if (loud && quiet) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return heard;
    }

private:
    template <typename Done>
    bool waitFor(Done done) {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(m_);
                if (done()) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::vector<float> samples_;
};

// Seconds of the recording, in 10 ms windows, where the tone of `hz` sounds (at half its level
// or more, above the other tone). Silence the output played when it ran dry does not count.
double secondsOfTone(const std::vector<float>& s, double hz, double other) {
    constexpr std::size_t window = 480;
    std::size_t count = 0;
    for (std::size_t at = 0; at + window <= s.size(); at += window) {
        const double level = toneLevel(s.data() + at, window, hz);
        if (level > 0.25 && level > toneLevel(s.data() + at, window, other)) ++count;
    }
    return double(count * window) / 48000;
}

class PulsePlayerSoundTest : public ::testing::Test {
protected:
    void SetUp() override { test::useTestSoundServer(); }
    Folder dir;
};

// A rate changed while playing is heard within the output's short buffer, and the position goes
// on from where it was, without a jump. The file changes its tone at 4 s; the change of rate
// comes half a second before, so from there on all of the new tone must sound at the new rate,
// and the position must move by the rate against the sound that reached the sink.
TEST_F(PulsePlayerSoundTest, ARateChangedWhilePlayingTakesEffectPromptly) {
    const fs::path file = dir.path / "two-tones.wav";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -y -v error -f lavfi -i 'aevalsrc=0.5*sin(440*2*PI*t):s=48000:d=4' "
                           "-f lavfi -i 'aevalsrc=0.5*sin(660*2*PI*t):s=48000:d=4' "
                           "-filter_complex '[0][1]concat=n=2:v=0:a=1' '" + file.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    SinkRecorder sink;
    ASSERT_TRUE(sink.started());
    PulsePlayer player;
    player.open(file);
    for (const float rate : {2.0f, 0.5f}) {
        SCOPED_TRACE("to " + std::to_string(rate));
        player.setRate(1);
        player.setPosition(3.4);
        player.play();
        ASSERT_TRUE(waitForPosition(player, 3.45));
        const auto changed = Clock::now();
        const double before = player.position();
        player.setRate(rate);
        const double after = player.position();
        // No jump: it moved on only as far as the time the change took (at the old rate).
        EXPECT_GE(after - before, 0);
        EXPECT_LE(after - before, std::chrono::duration<double>(Clock::now() - changed).count() + 0.1);
        ASSERT_LT(after, 3.75) << "the change came too close to the new tone to tell";
        // A second of sound of the new tone, then what was heard of it.
        ASSERT_TRUE(waitForPosition(player, 4.0 + rate, 30s));
        EXPECT_TRUE(player.isPlaying());
        player.pause();
        const double media = player.position() - 4.0;
        const std::vector<float> heard = sink.takeUntilQuiet();
        const double played = secondsOfTone(heard, 660, 440);
        ASSERT_GT(played, 0.2) << "the new tone never reached the sink";
        EXPECT_NEAR(media / played, rate, 0.1 * rate) << media << " s of the file in " << played << " s of sound";
    }
}

// Pausing keeps the position; playing again and seeking while playing go on from there.
TEST_F(PulsePlayerSoundTest, PauseSeekAndResumeKeepThePosition) {
    PulsePlayer player;
    player.open(toneFile(dir, "tone.wav", 6));
    player.play();
    ASSERT_TRUE(waitForPosition(player, 0.4));
    player.pause();
    EXPECT_FALSE(player.isPlaying());
    const double paused = player.position();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(player.position(), paused);
    player.play();
    EXPECT_NEAR(player.position(), paused, 0.01);
    ASSERT_TRUE(waitForPosition(player, paused + 0.1));
    EXPECT_LT(player.position(), paused + 0.5);

    player.setPosition(4.0);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_NEAR(player.position(), 4.0, 0.01);
    ASSERT_TRUE(waitForPosition(player, 4.1));
    EXPECT_LT(player.position(), 4.6);
}

// The end is reported once, from the sound server's thread, after the sound has been heard;
// playing again starts from the beginning.
TEST_F(PulsePlayerSoundTest, TheEndIsReportedOnceTheSoundWasHeard) {
    PulsePlayer player;
    player.open(toneFile(dir, "short.wav", 1));
    std::mutex m;
    std::vector<std::string> reports;
    std::atomic<bool> otherThread{false};
    const auto testThread = std::this_thread::get_id();
    player.setFinishedHandler([&](const std::string& failure) {
        std::lock_guard lock(m);
        reports.push_back(failure);
        otherThread = std::this_thread::get_id() != testThread;
    });
    player.setRate(2);
    player.play();
    ASSERT_TRUE(waitForPosition(player, 0.0));
    const auto sounding = Clock::now();
    const auto end = Clock::now() + 5s;
    while (player.isPlaying() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(player.isPlaying());
    // 1 s at twice the speed, heard from when the position first moved.
    EXPECT_GE(Clock::now() - sounding, 400ms);
    {
        std::lock_guard lock(m);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], "");
    }
    EXPECT_TRUE(otherThread);
    EXPECT_NEAR(player.position(), 1.0, 0.05);
    player.play();
    EXPECT_LT(player.position(), 0.05);
    EXPECT_TRUE(player.isPlaying());
}

// Files nobody can play fail at once with the reader's description; a player dropped while it
// plays stops at once and reports nothing more.
TEST_F(PulsePlayerSoundTest, OpeningFailsAtOnceAndDroppingWhilePlayingIsQuiet) {
    const fs::path junk = dir.path / "junk.caf";
    { std::FILE* f = std::fopen(junk.c_str(), "w"); std::fputs("caff but not really", f); std::fclose(f); }
    PulsePlayer refused;
    try {
        refused.open(junk);
        FAIL() << "opened a file that holds no sound";
    } catch (const MediaError& e) {
        EXPECT_NE(std::string(e.what()).find("junk.caf"), std::string::npos) << e.what();
    }
    EXPECT_EQ(refused.duration(), 0);
    refused.play();  // nothing opened: nothing happens
    EXPECT_FALSE(refused.isPlaying());

    std::atomic<int> reports{0};
    auto player = std::make_unique<PulsePlayer>();
    player->open(toneFile(dir, "tone.wav", 4));
    player->setFinishedHandler([&](const std::string&) { ++reports; });
    player->play();
    ASSERT_TRUE(waitForPosition(*player, 0.1));
    // Stopped, not played out: letting the rest sound first would take at least as long as it lasts.
    const auto rest = std::chrono::duration<double>(player->duration() - player->position());
    const auto start = Clock::now();
    player.reset();
    EXPECT_LT(Clock::now() - start, rest);
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace quillora::audio
