#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "common/sound_server.h"
#include "platform/media_error.h"
#include "platform/pulse_player.h"

namespace quillora::audio {
namespace {

namespace fs = std::filesystem;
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

// How far the position moves per second of the clock over `span`.
double pace(const PulsePlayer& player, std::chrono::milliseconds span) {
    const double from = player.position();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const double to = player.position();
    return (to - from) / std::chrono::duration<double>(Clock::now() - start).count();
}

class PulsePlayerSoundTest : public ::testing::Test {
protected:
    void SetUp() override { test::useTestSoundServer(); }
    Folder dir;
};

// A rate changed while playing is heard within the output's short buffer, and the position
// goes on from where it was, without a jump.
TEST_F(PulsePlayerSoundTest, ARateChangedWhilePlayingTakesEffectPromptly) {
    PulsePlayer player;
    player.open(toneFile(dir, "tone.wav", 8));
    player.play();
    ASSERT_TRUE(waitForPosition(player, 0.05));
    EXPECT_NEAR(pace(player, 600ms), 1.0, 0.1);
    const auto changed = Clock::now();
    const double before = player.position();
    player.setRate(2);
    // No jump: it moved on only as far as the time the change took (at the old rate).
    const double moved = player.position() - before;
    EXPECT_GE(moved, 0);
    EXPECT_LE(moved, std::chrono::duration<double>(Clock::now() - changed).count() + 0.1);
    std::this_thread::sleep_for(300ms);  // what the output already holds plays out at the old rate
    EXPECT_NEAR(pace(player, 800ms), 2.0, 0.2);
    player.setRate(0.5);
    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(pace(player, 800ms), 0.5, 0.05);
    EXPECT_TRUE(player.isPlaying());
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
