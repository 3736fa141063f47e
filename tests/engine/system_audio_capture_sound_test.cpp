#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "engine/audio_tools.h"
#include "engine/system_audio_capture.h"
#include "engine/track_sink.h"
#include "platform/pocketsphinx_service.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sound = test::sound;

class SystemAudioCaptureSound : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestSoundServer();
        test::restoreDefaults();
        fs::create_directories(folder_);
    }
    void TearDown() override {
        test::restoreDefaults();
        fs::remove_all(folder_);
    }
    fs::path file(const std::string& name) const { return folder_ / name; }

private:
    fs::path folder_ = fs::temp_directory_path() / ("quillora-others-" + std::to_string(std::random_device{}()));
};

// The words PocketSphinx hears in a track file.
std::string transcribe(const fs::path& track) {
    speech::PocketSphinxService service;
    auto recognizer = service.makeRecognizer("en-US");
    if (!recognizer) return "(no recognizer)";
    auto request = recognizer->makeRequest(speech::RequestOptions{true, false, true});
    AudioTools::read(track, speech::requestFormat(), [&](const audio::PcmBuffer& chunk, double) { request->append(chunk); });
    request->endAudio();
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> text;
    auto task = recognizer->start(request, [&](const speech::RecognitionResult* r, const speech::RecognitionError* e) {
        std::lock_guard lock(m);
        if (r && r->isFinal) text = r->bestTranscription.formattedString;
        if (e) text = "(error)";
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, 60s, [&] { return text.has_value(); });
    return text.value_or("(no answer)");
}

TEST_F(SystemAudioCaptureSound, SpeechPlayedOnThisComputerReachesTheTrackAndTheRoomDoesNot) {
    TrackSink sink(file("others.caf"));
    {
        SystemAudioCapture capture;
        capture.start(sink);
        EXPECT_EQ(capture.outputName(), sound::output);
        // Someone speaks in the room (the microphone) meanwhile: a steady tone would garble the words.
        const fs::path tone = file("room.wav");
        ASSERT_TRUE(test::makeTone(tone, 1000, 3.5));
        test::Child room({"paplay", "--device=" + sound::room, tone.string()});
        test::Child speech(test::rawSpeechCommand(sound::output));
        EXPECT_EQ(speech.wait(), 0);
        room.wait();
        std::this_thread::sleep_for(300ms);
        capture.stop();
        const std::int64_t frames = sink.frames();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.frames(), frames) << "buffers after stop()";
    }
    EXPECT_GT(sink.seconds(), 2.5);
    EXPECT_FALSE(sink.writeFailed());
    sink.close();
    EXPECT_EQ(transcribe(file("others.caf")), "Go forward ten meters.");
}

TEST_F(SystemAudioCaptureSound, ASuspendedOutputLeavesNoHoleInTheTrack) {
    test::RunningSinks running({sound::output});
    TrackSink sink(file("others.caf"));
    SystemAudioCapture capture;
    capture.start(sink);
    ASSERT_TRUE(test::eventually([&] { return sink.firstBuffer().has_value(); }, 2s));
    std::this_thread::sleep_for(800ms);
    ASSERT_EQ(test::shell("pactl suspend-sink " + sound::output + " 1"), 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(test::shell("pactl suspend-sink " + sound::output + " 0"), 0);
    std::this_thread::sleep_for(800ms);
    capture.stop();
    const double wall = std::chrono::duration<double>(TrackSink::Clock::now() - *sink.firstBuffer()).count();
    // The track covers the whole time since its first buffer, the suspension included.
    EXPECT_NEAR(sink.seconds(), wall, 0.25) << "wall " << wall;
}

TEST_F(SystemAudioCaptureSound, TheDefaultOutputSwitchedMidCaptureKeepsTheTrackGoing) {
    test::RunningSinks running({sound::output, sound::otherOutput});
    TrackSink sink(file("others.caf"));
    SystemAudioCapture capture;
    capture.start(sink);
    ASSERT_TRUE(test::eventually([&] { return sink.firstBuffer().has_value(); }, 2s));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(test::setDefaultSink(sound::otherOutput));
    ASSERT_TRUE(test::eventually([&] { return capture.outputName() == sound::otherOutput; }, 3s));
    std::this_thread::sleep_for(800ms);
    capture.stop();
    const double wall = std::chrono::duration<double>(TrackSink::Clock::now() - *sink.firstBuffer()).count();
    EXPECT_NEAR(sink.seconds(), wall, 0.25) << "wall " << wall;
}

}  // namespace
}  // namespace quillora
