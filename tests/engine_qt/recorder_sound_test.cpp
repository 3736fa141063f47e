// The recorder against the private sound server: what is played into the sink whose monitor is
// the microphone ends up in the track, at its level, without gaps.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "engine/audio_tools.h"
#include "engine/qt/player.h"
#include "engine/qt/recorder.h"
#include "engine/system_audio_capture.h"
#include "engine_qt/support/qt_app.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = RecorderControl::Phase;
using Clock = std::chrono::steady_clock;

class RecorderSound : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestSoundServer();
        test::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        folder = fs::path(dir.path().toStdString()) / "TAKE";
    }

    void TearDown() override {
        test::restoreDefaults();
        Recorder::systemAudioFactory = nullptr;
    }
    static void allowMeetings() {
        Recorder::systemAudioFactory = [] { return std::make_unique<SystemAudioCapture>(); };
    }
    static std::vector<float> samples(const fs::path& file) {
        std::vector<float> out;
        AudioTools::read(file, AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
            out.insert(out.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
        });
        return out;
    }
    // Amplitude of `hz` over the loudest 0.5 s stretch.
    static double bestTone(const std::vector<float>& s, double hz) {
        double best = 0;
        for (std::size_t at = 0; at + 24000 <= s.size(); at += 12000) {
            double re = 0, im = 0;
            for (std::size_t i = at; i < at + 24000; ++i) {
                re += s[i] * std::cos(2 * M_PI * hz * double(i) / 48000);
                im += s[i] * std::sin(2 * M_PI * hz * double(i) / 48000);
            }
            best = std::max(best, 2 * std::sqrt(re * re + im * im) / 24000);
        }
        return best;
    }
    // The other side's words in the live transcript, finished or not yet final (a busy machine
    // decodes behind real time).
    static bool heardOthersSay(Recorder& recorder, const std::string& word) {
        return test::waitUntil(
            [&] {
                for (const auto& s : recorder.lines()->lines())
                    if (s.speaker == Speaker::others && s.text.find(word) != std::string::npos) return true;
                return recorder.volatileText().toLower().contains(QString::fromStdString(word));
            },
            60s);
    }
    static double rms(const std::vector<float>& s) {
        double sum = 0;
        for (float v : s) sum += double(v) * v;
        return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
    }

    fs::path tone(double amplitude, double seconds) {
        const fs::path file = fs::path(dir.path().toStdString()) / "tone.wav";
        EXPECT_TRUE(test::makeTone(file, 440, seconds, amplitude));
        return file;
    }
    bool start(Recorder& recorder, bool meeting = false) {
        std::optional<bool> started;
        recorder.start(folder, "en-US", meeting, [&](bool ok) { started = ok; });
        // A failure guard only: on a busy machine a start has taken more than half a minute.
        EXPECT_TRUE(test::waitUntil([&] { return started.has_value(); }, 120s)) << "the start never answered";
        return started == true;
    }
    std::optional<RecorderResult> stop(Recorder& recorder) {
        std::optional<RecorderResult> result;
        bool stopped = false;
        recorder.stop([&](std::optional<RecorderResult> r) {
            result = std::move(r);
            stopped = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return stopped; }, 60s));
        return result;
    }

    QTemporaryDir dir;
    fs::path folder;
};

class PlainTake : public RecorderSound, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// The default microphone, and a 44.1 kHz stereo one (converted on the way into the track).
INSTANTIATE_TEST_SUITE_P(Microphones, PlainTake,
                         ::testing::Values(std::pair{test::sound::room, test::sound::microphone},
                                           std::pair{test::sound::usbOutput, test::sound::usbMicrophone}));

TEST_P(PlainTake, HoldsWhatTheMicrophoneHeardAtItsLevel) {
    const auto [sink, source] = GetParam();
    ASSERT_TRUE(test::setDefaultSource(source));
    test::RunningSinks running({sink});
    const fs::path file = tone(0.05, 3);
    Recorder recorder;
    std::optional<bool> started;
    Clock::time_point startedAt;
    // The track runs from the call on: the microphone starts before the transcriber is ready.
    const auto t0 = Clock::now();
    recorder.start(folder, "en-US", false, [&](bool ok) {
        started = ok;
        startedAt = Clock::now();
    });
    ASSERT_TRUE(test::waitUntil([&] { return started.has_value(); }, 20s));
    ASSERT_EQ(started, true) << recorder.error().toStdString();

    // The track file is the record format on disk, readable while recording.
    SF_INFO info{};
    SNDFILE* f = sf_open((folder / "recording.caf").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), SF_FORMAT_CAF | SF_FORMAT_PCM_16);

    // Steady state: the track grows with the clock (nothing dropped on the way).
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 0.3; }, 5s));
    const auto a = Clock::now();
    const double atA = recorder.elapsed();
    // A generous buffer: the tone itself must not run dry on a busy machine, or the level and
    // the gap checks below would measure the player instead of the recorder.
    test::Child play({"paplay", "--latency-msec=1000", "--device=" + sink, file.string()});
    std::vector<float> levels;
    test::waitUntil(
        [&] {
            if (Clock::now() - a > 500ms) levels.push_back(recorder.level());
            return Clock::now() - a > 2s;
        },
        5s);
    // Elapsed follows the clock: once what a busy machine held up on the way has come, the
    // track has grown as much as the clock moved.
    double drift = 0;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            drift = recorder.elapsed() - atA - std::chrono::duration<double>(Clock::now() - a).count();
            return std::abs(drift) < 0.2;
        },
        10s))
        << "the track and the clock differ by " << drift << " s";

    std::optional<RecorderResult> result;
    bool stopped = false;
    const auto stopping = Clock::now();
    recorder.stop([&](std::optional<RecorderResult> r) {
        result = std::move(r);
        stopped = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return stopped; }, 30s));
    ASSERT_TRUE(result);
    // The track holds at least the time from the start's answer to the stop call, and at most
    // the time from the start call to the stop's answer (it goes on while the transcriber finishes).
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_GE(result->duration, seconds(stopping - startedAt) - 0.2);
    EXPECT_LE(result->duration, seconds(Clock::now() - t0) + 0.1);

    // The tone is in the track, without a gap, and the level showed it: 4 × its RMS.
    std::vector<float> samples;
    AudioTools::read(folder / "recording.m4a", AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    std::vector<double> windows;
    for (std::size_t at = 0; at + 2400 <= samples.size(); at += 2400) {
        double sum = 0;
        for (std::size_t i = at; i < at + 2400; ++i) sum += double(samples[i]) * samples[i];
        windows.push_back(std::sqrt(sum / 2400));
    }
    const double loud = *std::max_element(windows.begin(), windows.end());
    EXPECT_GT(loud, 0.03);
    const auto firstLoud = std::find_if(windows.begin(), windows.end(), [&](double w) { return w > loud / 2; });
    const auto quiet = std::count_if(firstLoud, firstLoud + std::min<std::ptrdiff_t>(30, windows.end() - firstLoud),
                                     [&](double w) { return w < loud / 2; });
    EXPECT_EQ(quiet, 0) << "a gap in the first 1.5 s of the tone";
    std::sort(levels.begin(), levels.end());
    ASSERT_FALSE(levels.empty());
    EXPECT_NEAR(levels[levels.size() / 2], 4 * loud, 0.15 * 4 * loud);
    EXPECT_EQ(result->audioFile, "recording.m4a");
    EXPECT_TRUE(result->liveRan);
    EXPECT_NEAR(AudioTools::duration(folder / "recording.m4a"), result->duration, 0.1);
    EXPECT_FALSE(fs::exists(folder / "recording.caf"));
    EXPECT_EQ(recorder.phase(), Phase::Idle);
}

// While something shows the level (the recording window does) it follows the sound ten times
// a second; once nothing does, the take and its elapsed time go on at the slower tick.
TEST_F(RecorderSound, AShownLevelFollowsTheSoundTenTimesASecond) {
    ASSERT_TRUE(test::setDefaultSource(test::sound::microphone));
    test::RunningSinks running({test::sound::room});
    const fs::path file = tone(0.05, 6);
    Recorder recorder;
    int updates = 0;
    float loudest = 0;
    auto watching = QObject::connect(&recorder, &RecorderControl::levelChanged, [&] {
        ++updates;
        loudest = std::max(loudest, recorder.level());
    });
    ASSERT_TRUE(start(recorder)) << recorder.error().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 0.3; }, 5s));
    test::Child play({"paplay", "--latency-msec=1000", "--device=" + test::sound::room, file.string()});
    const int before = updates;
    const double from = recorder.elapsed();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > from + 3.0; }, 20s));
    // Counted against the sound recorded: ten a second make 30; a tick of 200 ms could not
    // reach 20, and a machine that holds the main thread back costs some, not a third.
    EXPECT_GE(updates - before, 20);
    EXPECT_GT(loudest, 0.07f) << "the level showed the tone";

    QObject::disconnect(watching);
    const double unwatched = recorder.elapsed();
    EXPECT_TRUE(test::waitUntil([&] { return recorder.elapsed() > unwatched + 1.5; }, 20s));
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    EXPECT_GT(result->duration, unwatched + 1.5);
}

TEST_F(RecorderSound, TheMicrophoneSwitchedOrBecomingAMonitor) {
    test::RunningSinks running({test::sound::room, test::sound::usbOutput});
    Recorder recorder;
    ASSERT_TRUE(start(recorder));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 0.3; }, 5s));

    // Another real microphone: the take goes on, on the new one.
    ASSERT_TRUE(test::setDefaultSource(test::sound::usbMicrophone));
    const double before = recorder.elapsed();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > before + 1.0; }, 5s));
    EXPECT_EQ(recorder.phase(), Phase::Recording);
    EXPECT_EQ(recorder.error(), "");

    // A monitor is no microphone: paused, and resuming fails until a microphone is back.
    ASSERT_TRUE(test::setDefaultSource(test::sound::output + ".monitor"));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == Phase::Paused; }, 5s));
    EXPECT_TRUE(recorder.error().startsWith("The microphone stopped: ")) << recorder.error().toStdString();
    recorder.resume();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.error().startsWith("Recording could not continue: "); }, 5s));
    EXPECT_EQ(recorder.phase(), Phase::Paused);
    test::waitUntil([] { return false; }, 400ms);  // the published value catches up with the track
    const double paused = recorder.elapsed();
    test::waitUntil([] { return false; }, 500ms);
    EXPECT_NEAR(recorder.elapsed(), paused, 0.05) << "nothing written while paused";

    ASSERT_TRUE(test::setDefaultSource(test::sound::microphone));
    recorder.resume();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == Phase::Recording; }, 5s));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > paused + 0.5; }, 5s));
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    EXPECT_GT(result->duration, paused + 0.5);
}

TEST_F(RecorderSound, AMeetingKeepsItsTimingAcrossSwitchesOfTheMicrophone) {
    allowMeetings();
    test::RunningSinks running({test::sound::room, test::sound::usbOutput, test::sound::output});
    const int module =
        test::loadModule("module-remap-source source_name=quillora_headset_mic master=" + test::sound::room + ".monitor");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(test::setDefaultSource("quillora_headset_mic"));
    Recorder recorder;
    ASSERT_TRUE(start(recorder, true)) << recorder.error().toStdString();
    const auto started = Clock::now();
    const auto goesOn = [&] {
        const double before = recorder.elapsed();
        return test::waitUntil([&] { return recorder.elapsed() > before + 1.0; }, 10s);
    };
    ASSERT_TRUE(goesOn());
    // Another microphone, back again, then the one in use unplugged: the take follows each.
    ASSERT_TRUE(test::setDefaultSource(test::sound::usbMicrophone));
    ASSERT_TRUE(goesOn());
    ASSERT_TRUE(test::setDefaultSource("quillora_headset_mic"));
    ASSERT_TRUE(goesOn());
    ASSERT_TRUE(test::unloadModule(module));
    ASSERT_TRUE(goesOn());
    EXPECT_EQ(recorder.phase(), Phase::Recording);
    EXPECT_EQ(recorder.error(), "");
    EXPECT_LT(recorder.trackStats(false).filled, 0.9) << "more than a moment lost per switch";
    const double take = std::chrono::duration<double>(Clock::now() - started).count();
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->trackFiles.size(), 2u);
    const double me = AudioTools::duration(folder / result->trackFiles[0]);
    const double theirs = AudioTools::duration(folder / result->trackFiles[1]);
    EXPECT_GT(me, take - 0.5) << "take " << take;
    EXPECT_NEAR(me - theirs, result->trackOffset, 0.1) << "me " << me << ", others " << theirs;
}

TEST_F(RecorderSound, AMeetingKeepsEachSideOnItsOwnTrack) {
    allowMeetings();
    test::RunningSinks running({test::sound::room, test::sound::output});
    const fs::path file = tone(0.3, 4);
    Recorder recorder;
    ASSERT_TRUE(start(recorder, true)) << recorder.error().toStdString();
    EXPECT_TRUE(recorder.meeting());
    test::Child speak(test::rawSpeechCommand(test::sound::output));  // the other side, through the speakers
    test::Child me({"paplay", "--latency-msec=20", "--device=" + test::sound::room, file.string()});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 4.5; }, 15s));
    EXPECT_TRUE(heardOthersSay(recorder, "forward")) << "the live lines";
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->meeting);
    EXPECT_EQ(result->audioFile, "audio.m4a");
    EXPECT_EQ(result->trackFiles, (std::vector<std::string>{"me.m4a", "others.m4a"}));
    EXPECT_TRUE(fs::exists(folder / "audio.m4a"));
    EXPECT_TRUE(result->liveRan);

    const auto mine = samples(folder / "me.m4a");
    const auto theirs = samples(folder / "others.m4a");
    EXPECT_GT(bestTone(mine, 440), 0.15) << "the microphone heard the tone";
    EXPECT_LT(bestTone(theirs, 440), 0.01) << "the tone leaked into Others";
    EXPECT_GT(rms(theirs), 0.005) << "the speech reached Others";
    bool forward = false;
    for (const auto& s : result->segments) {
        if (s.speaker == Speaker::others && s.text.find("forward") != std::string::npos) forward = true;
        EXPECT_TRUE(s.speaker.has_value());
    }
    EXPECT_TRUE(forward) << "the other side's words";
}

// Whether the output plays already when the take starts. An idle output has rendered ahead and
// its monitor delivers only once it renders again (up to 2 s later): the tracks must still
// start at once and line up.
class SameClicks : public RecorderSound, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Outputs, SameClicks, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OutputRunning" : "OutputIdle"; });

TEST_P(SameClicks, OnBothSidesLineUp) {
    allowMeetings();
    // One player heard by both sides: the default output is the room, whose sound is also what
    // the microphone hears. Only the recorder's own timing can then put the two tracks apart.
    ASSERT_TRUE(test::setDefaultSink(test::sound::room));
    std::optional<test::RunningSinks> running;
    if (GetParam()) running.emplace(std::vector<std::string>{test::sound::room});
    const fs::path clicks = fs::path(dir.path().toStdString()) / "clicks.wav";
    // 20 ms bursts of 1 kHz once a second, after 1 s of silence.
    ASSERT_EQ(test::shell("ffmpeg -nostdin -y -v error -f lavfi -i "
                          "'aevalsrc=0.8*sin(1000*2*PI*t)*between(mod(t\\,1)\\,0\\,0.02)*gte(t\\,1):s=48000:d=5' '" +
                          clicks.string() + "'"),
              0);
    Recorder recorder;
    ASSERT_TRUE(start(recorder, true)) << recorder.error().toStdString();
    const auto started = Clock::now();
    ASSERT_TRUE(test::waitUntil(
        [&] { return recorder.trackStats(false).firstBuffer && recorder.trackStats(true).firstBuffer; }, 15s));
    // Each track starts when its tap started, not when the output first delivered (an idle
    // one up to 2 s later). A running output's first sound is stamped when it will be heard,
    // which may be a little after the start returned.
    for (bool others : {false, true})
        EXPECT_LT(std::chrono::duration<double>(*recorder.trackStats(others).firstBuffer - started).count(), 0.3)
            << (others ? "Others" : "Me") << " starts late";
    ASSERT_EQ(test::Child({"paplay", "--latency-msec=20", "--device=" + test::sound::room, clicks.string()}).wait(), 0);
    const double played = recorder.elapsed();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > played + 0.5; }, 15s));
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    // Every click in each track, "Others" moved by the offset.
    const auto clickTimes = [](const std::vector<float>& s) {
        std::vector<double> at;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::abs(s[i]) > 0.2 && (at.empty() || double(i) / 48000 > at.back() + 0.5)) at.push_back(double(i) / 48000);
        return at;
    };
    const auto me = clickTimes(samples(folder / "me.m4a"));
    const auto others = clickTimes(samples(folder / "others.m4a"));
    ASSERT_EQ(me.size(), 4u);
    ASSERT_EQ(others.size(), me.size());
    for (std::size_t i = 0; i < me.size(); ++i)
        EXPECT_NEAR(others[i] + result->trackOffset, me[i], 0.1) << "click " << i << ", offset " << result->trackOffset;
}

TEST_F(RecorderSound, AMeetingGoesOnAcrossARestartOfTheSoundServer) {
    allowMeetings();
    auto running = std::make_unique<test::RunningSinks>(std::vector<std::string>{test::sound::room, test::sound::output});
    Recorder recorder;
    ASSERT_TRUE(start(recorder, true)) << recorder.error().toStdString();
    const auto started = Clock::now();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 2.0; }, 15s));

    running.reset();
    ASSERT_TRUE(test::stopTestSoundServer());
    // While no server answers the take goes on and says so, for both tracks.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.error().contains("This computer's sound could not be recorded"); }, 10s))
        << recorder.error().toStdString();
    EXPECT_EQ(recorder.error(),
              "The microphone could not be used (the sound server is not answering). This computer's sound could not "
              "be recorded (the sound server is not answering).");
    EXPECT_EQ(recorder.phase(), Phase::Recording);
    ASSERT_TRUE(test::restartTestSoundServer());
    const auto back = Clock::now();
    running = std::make_unique<test::RunningSinks>(std::vector<std::string>{test::sound::room, test::sound::output});
    // Both come back by themselves and the sentence goes.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.error().isEmpty(); }, 10s)) << recorder.error().toStdString();
    EXPECT_EQ(recorder.phase(), Phase::Recording);

    // The other side speaks after the restart and is heard live.
    test::Child speak(test::rawSpeechCommand(test::sound::output));
    EXPECT_TRUE(heardOthersSay(recorder, "forward")) << "the live lines";
    EXPECT_EQ(speak.wait(), 0);
    const auto others = recorder.trackStats(true);
    ASSERT_TRUE(others.firstBuffer);
    const double take = std::chrono::duration<double>(Clock::now() - started).count();
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->trackFiles.size(), 2u);
    const double me = AudioTools::duration(folder / result->trackFiles[0]);
    const double theirs = AudioTools::duration(folder / result->trackFiles[1]);
    // The time away is in both tracks, as silence, so they still line up.
    EXPECT_GT(me, take - 1.0) << "take " << take;
    EXPECT_GT(theirs, take - 1.0 - result->trackOffset) << "take " << take;
    EXPECT_NEAR(me - theirs, result->trackOffset, 0.15) << "me " << me << ", others " << theirs;
    // The words came after the restart, on the "Others" side.
    const double restartInOthers = std::chrono::duration<double>(back - *others.firstBuffer).count() + result->trackOffset;
    bool heardAfter = false;
    for (const auto& s : result->segments)
        heardAfter = heardAfter || (s.speaker == Speaker::others && s.text.find("forward") != std::string::npos &&
                                    s.start >= restartInOthers - 0.5);
    EXPECT_TRUE(heardAfter);
    EXPECT_FALSE(result->liveComplete) << "the live transcript missed the time away";
}

TEST_F(RecorderSound, OthersFollowsTheOutputAndNeverRecordsTheMicrophone) {
    allowMeetings();
    const int gone = test::loadModule("module-null-sink sink_name=quillora_gone rate=48000 channels=2");
    ASSERT_GE(gone, 0);
    test::RunningSinks running({test::sound::room, test::sound::output, test::sound::otherOutput});
    const fs::path file = tone(0.3, 10);
    Recorder recorder;
    ASSERT_TRUE(start(recorder, true)) << recorder.error().toStdString();
    test::Child me({"paplay", "--latency-msec=1000", "--device=" + test::sound::room, file.string()});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 1.5; }, 10s));

    // The default output switched: the other side now plays there, once the capture records it
    // (a busy machine can take seconds to move it over).
    ASSERT_TRUE(test::setDefaultSink(test::sound::otherOutput));
    ASSERT_TRUE(test::waitUntil([] { return test::clientRecordsFrom(test::sound::otherOutput + ".monitor"); }, 30s))
        << "the capture did not move to the new default output";
    // The whole sentence is played there before that output is left.
    ASSERT_EQ(test::Child(test::rawSpeechCommand(test::sound::otherOutput)).wait(), 0) << "the speech did not play";
    // The output recorded is unplugged.
    ASSERT_TRUE(test::setDefaultSink("quillora_gone"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(test::unloadModule(gone));
    const double unplugged = recorder.elapsed();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > unplugged + 2.0; }, 30s));
    EXPECT_EQ(recorder.phase(), Phase::Recording);
    EXPECT_TRUE(heardOthersSay(recorder, "forward")) << "the live lines";
    const auto result = stop(recorder);
    ASSERT_TRUE(result);

    const auto mine = samples(folder / result->trackFiles.at(0));
    const auto theirs = samples(folder / result->trackFiles.at(1));
    EXPECT_GT(bestTone(mine, 440), 0.15);
    EXPECT_LT(bestTone(theirs, 440), 0.01) << "Others recorded the microphone";
    EXPECT_GT(rms(theirs), 0.005) << "the speech on the new output did not reach Others";
    bool forward = false;
    for (const auto& s : result->segments)
        if (s.speaker == Speaker::others && s.text.find("forward") != std::string::npos) forward = true;
    EXPECT_TRUE(forward);
}

TEST_F(RecorderSound, ThePlayerStaysSilentDuringATake) {
    allowMeetings();
    test::RunningSinks running({test::sound::room, test::sound::output});
    const fs::path file = fs::path(dir.path().toStdString()) / "player.wav";
    ASSERT_TRUE(test::makeTone(file, 880, 2, 0.5));
    test::isolateSettings();
    Player player;
    player.load(file);
    Recorder recorder;
    // Wired as the application model does: gated while the recorder is not idle.
    QObject::connect(&recorder, &RecorderControl::phaseChanged,
                     [&] { player.setPlaybackBlocked(recorder.phase() != Phase::Idle); });
    ASSERT_TRUE(start(recorder, true)) << recorder.error().toStdString();
    player.play();
    EXPECT_FALSE(player.isPlaying());
    ASSERT_TRUE(test::waitUntil([&] { return recorder.elapsed() > 2.0; }, 10s));
    const auto result = stop(recorder);
    ASSERT_TRUE(result);
    EXPECT_LT(bestTone(samples(folder / result->trackFiles.at(1)), 880), 0.01) << "the player's sound is in Others";
    player.play();
    EXPECT_TRUE(player.isPlaying()) << "idle again, it plays";
    player.pause();
}

TEST_F(RecorderSound, WithoutASoundServerNothingStarts) {
    setenv("PULSE_SERVER", "unix:/nonexistent/quillora/native", 1);
    Recorder recorder;
    std::optional<bool> started;
    recorder.start(folder, "en-US", false, [&](bool ok) { started = ok; });
    ASSERT_TRUE(test::waitUntil([&] { return started.has_value(); }, 20s));
    EXPECT_EQ(started, false);
    EXPECT_TRUE(recorder.error().startsWith("The microphone could not be used")) << recorder.error().toStdString();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(recorder.phase(), Phase::Idle);
    EXPECT_EQ(recorder.status(), "");
}

}  // namespace
}  // namespace quillora
