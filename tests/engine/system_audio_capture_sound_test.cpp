#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "engine/audio_tools.h"
#include "engine/capture_gap_filler.h"
#include "engine/live_transcriber.h"
#include "engine/microphone_input.h"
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
    cv.wait_for(lock, 180s, [&] { return text.has_value(); });
    return text.value_or("(no answer)");
}

// How many of `expected` appear in `text` in their order (case and punctuation aside).
std::size_t wordsInOrder(const std::string& text, const std::vector<std::string>& expected) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    // Longest common subsequence of the two word lists.
    std::vector<std::vector<std::size_t>> best(words.size() + 1, std::vector<std::size_t>(expected.size() + 1, 0));
    for (std::size_t i = 1; i <= words.size(); ++i)
        for (std::size_t j = 1; j <= expected.size(); ++j)
            best[i][j] = words[i - 1] == expected[j - 1] ? best[i - 1][j - 1] + 1 : std::max(best[i - 1][j], best[i][j - 1]);
    return best[words.size()][expected.size()];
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
        // The player ends once its sound was played; the track has it once it reaches that time.
        const auto spoken = TrackSink::Clock::now() + 300ms;
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto first = sink.firstBuffer();
                return first && *first + std::chrono::duration_cast<TrackSink::Clock::duration>(
                                             std::chrono::duration<double>(sink.seconds())) >= spoken;
            },
            30s))
            << "the track stopped short of the speech's end";
        capture.stop();
        const std::int64_t frames = sink.frames();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.frames(), frames) << "buffers after stop()";
    }
    EXPECT_GT(sink.seconds(), 2.5);
    EXPECT_FALSE(sink.writeFailed());
    sink.close();
    // A tone from the room, or the wrong device, leaves none of the words. One word may come out
    // changed on a very busy machine.
    const std::string heard = transcribe(file("others.caf"));
    EXPECT_GE(wordsInOrder(heard, {"go", "forward", "ten", "meters"}), 3u) << heard;
}

// Holds up the thread that delivers the sound, once, inside the sink (as a slow disk would).
class StallingLive final : public LiveTranscriber {
public:
    explicit StallingLive(std::chrono::milliseconds stall) : stall_(stall) {}
    void prepare(const ProgressFn&, std::stop_token) override {}
    void append(const audio::PcmBuffer&) override {
        if (!armed_.exchange(false)) return;
        std::this_thread::sleep_for(stall_);  // the injected fault, not a wait for an outcome
    }
    LiveResult finish() override { return {}; }
    void arm() { armed_ = true; }

private:
    std::chrono::milliseconds stall_;
    std::atomic<bool> armed_{false};
};

// The longest run of silence in a track once its sound began, in seconds.
double longestSilence(const fs::path& track) {
    std::size_t run = 0, longest = 0;
    bool began = false;
    AudioTools::read(track, AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        for (std::uint32_t i = 0; i < b.frameLength(); ++i) {
            const bool silent = std::abs(b.floatChannel(0)[i]) < 1e-4f;
            began = began || !silent;
            run = silent && began ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    });
    return double(longest) / 48000;
}

// While a tone plays into the output, something happens to the capture: the track still covers
// the whole time since its first buffer, and holds as much silence as the sound that never came.
TEST_F(SystemAudioCaptureSound, TheTrackKeepsTimeAndFillsOnlyWhatNeverCame) {
    using Clock = TrackSink::Clock;
    enum class Sound {
        whole,  // it all comes, late: no silence
        lost,   // the sound of that time never comes: silence as long
        either  // a thawed server renders what it held back: its own sound or silence
    };
    struct Happening {
        const char* name;
        std::function<bool(StallingLive&)> begin, end;
        Sound sound;
    };
    const Happening cases[] = {
        {"the reader held up for a second", [](StallingLive& l) { l.arm(); return true; },
         [](StallingLive&) { return true; }, Sound::whole},
        {"the output suspended", [](StallingLive&) { return test::shell("pactl suspend-sink " + sound::output + " 1") == 0; },
         [](StallingLive&) { return test::shell("pactl suspend-sink " + sound::output + " 0") == 0; }, Sound::lost},
        {"the sound server frozen", [](StallingLive&) { return test::freezeTestSoundServer(true); },
         [](StallingLive&) { return test::freezeTestSoundServer(false); }, Sound::either},
    };
    const fs::path tone = file("tone.wav");
    ASSERT_TRUE(test::makeTone(tone, 440, 12, 0.3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RunningSinks running({sound::output});
        // A generous buffer: the tone itself must not run dry on a busy machine.
        test::Child play({"paplay", "--device=" + sound::output, tone.string()});
        StallingLive stalling(1000ms);
        const fs::path track = file(std::string("others-") + std::to_string(&c - cases) + ".caf");
        TrackSink sink(track);
        sink.setLive(&stalling);
        SystemAudioCapture capture;
        capture.start(sink);
        ASSERT_TRUE(test::eventually([&] { return sink.seconds() > 1.0; }, 5s));
        const auto beginning = Clock::now();
        ASSERT_TRUE(c.begin(stalling));
        const auto begun = Clock::now();
        std::this_thread::sleep_for(1500ms);  // how long the happening lasts
        const auto ending = Clock::now();
        ASSERT_TRUE(c.end(stalling));
        const auto ended = Clock::now();
        // Sound again: half a second of track after the happening ended, and the track in step
        // with the clock. Between deliveries it falls behind by what is still on its way (more on
        // a busy machine), so it is in step right after one: what it lacks then is lost for good.
        const double at = sink.seconds();
        double lag = 0;
        const auto inStep = [&] {
            const double since = std::chrono::duration<double>(Clock::now() - *sink.firstBuffer()).count();
            lag = since - sink.seconds();
            return sink.seconds() > at + 0.5 && std::abs(lag) < 0.1;
        };
        ASSERT_TRUE(test::eventually(inStep, 10s)) << "the track never came in step with the clock: " << lag << " s behind";
        capture.stop();
        const double wall = std::chrono::duration<double>(Clock::now() - *sink.firstBuffer()).count();
        EXPECT_LT(sink.seconds(), wall + 0.1) << "more sound than time passed";
        sink.close();
        const double silence = longestSilence(track);
        std::cout << c.name << ": track " << sink.seconds() << " s, wall " << wall << " s, longest silence " << silence << " s, happening " << std::chrono::duration<double>(ending - begun).count() << "-" << std::chrono::duration<double>(ended - beginning).count() << " s" << std::endl;
        if (c.sound == Sound::lost) {
            EXPECT_GT(silence, std::chrono::duration<double>(ending - begun).count() - 0.05);
            EXPECT_LT(silence, std::chrono::duration<double>(ended - beginning).count() + 0.05);
        } else if (c.sound == Sound::whole) {
            EXPECT_LT(silence, 0.05) << "silence added for sound that came late but whole";
        }
    }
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

// The samples of a track file, mono at 48 kHz.
std::vector<float> samples(const fs::path& track) {
    std::vector<float> all;
    AudioTools::read(track, AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        all.insert(all.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    return all;
}

// Seconds into a track of each click (a loud burst after half a second of quiet or more).
std::vector<double> clickTimes(const std::vector<float>& s) {
    std::vector<double> at;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > 0.2 && (at.empty() || double(i) / 48000 > at.back() + 0.5)) at.push_back(double(i) / 48000);
    return at;
}

// A meeting as the recorder runs it (the microphone through its gap filler, this computer's
// sound through the capture, both ended together), with the sound handed over in fragments of
// any size, switched mid-take or not, and the output suspended for a while or not. One player
// is heard by both sides (the output is the room the microphone hears), so only the capture's
// timing can put the tracks apart.
TEST_F(SystemAudioCaptureSound, AMeetingKeepsItsTimeInFragmentsOfAnySize) {
    using Clock = TrackSink::Clock;
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        ms first, then;   // fragment sizes before and after the second click
        bool suspend;     // the output suspended for 1.5 s after the second click
    };
    const Case cases[] = {
        {"a tenth of a second", 100ms, 100ms, false},
        {"half a second", 500ms, 500ms, false},
        {"one second", 1000ms, 1000ms, false},
        {"two seconds", 2000ms, 2000ms, false},
        {"a tenth, then two seconds", 100ms, 2000ms, false},
        {"two seconds, then a tenth", 2000ms, 100ms, false},
        {"a tenth of a second, sound lost", 100ms, 100ms, true},
        {"two seconds, sound lost", 2000ms, 2000ms, true},
    };
    ASSERT_TRUE(test::setDefaultSink(sound::room));
    test::RunningSinks running({sound::room});
    const fs::path clicks = file("clicks.wav");
    // 20 ms bursts of 1 kHz once a second, after 1 s of silence.
    ASSERT_EQ(test::shell("ffmpeg -nostdin -y -v error -f lavfi -i "
                          "'aevalsrc=0.8*sin(1000*2*PI*t)*between(mod(t\\,1)\\,0\\,0.02)*gte(t\\,1):s=48000:d=5' '" +
                          clicks.string() + "'"),
              0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(&c - cases);
        TrackSink mine(file("me-" + n + ".caf")), theirs(file("others-" + n + ".caf"));
        CaptureGapFiller micFiller;
        auto microphone = MicrophoneInput::system();
        SystemAudioCapture capture;
        microphone->setFragment(c.first);
        capture.setFragment(c.first);
        micFiller.startAt(Clock::now());
        microphone->start([&](const audio::PcmBuffer& b, Clock::time_point began) { micFiller.deliver(b, began, mine); },
                          [] {});
        capture.start(theirs);
        ASSERT_TRUE(test::eventually([&] { return mine.firstBuffer() && theirs.firstBuffer(); }, 10s));
        // What went in before each track's first sound is its lead-in, not a gap.
        const double leadMe = micFiller.filled(), leadOthers = capture.filled();

        test::Child play({"paplay", "--latency-msec=20", "--device=" + sound::room, clicks.string()});
        // After the second click (at 2 s) the fragment size changes, or the output stops.
        ASSERT_TRUE(test::eventually([&] { return clickTimes(samples(theirs.path())).size() >= 2; }, 15s));
        microphone->setFragment(c.then);
        capture.setFragment(c.then);
        double lostAtLeast = 0, lostAtMost = 0;
        if (c.suspend) {
            const auto beginning = Clock::now();
            ASSERT_EQ(test::shell("pactl suspend-sink " + sound::room + " 1"), 0);
            const auto begun = Clock::now();
            std::this_thread::sleep_for(1500ms);  // how long the output stays suspended
            const auto ending = Clock::now();
            ASSERT_EQ(test::shell("pactl suspend-sink " + sound::room + " 0"), 0);
            const auto ended = Clock::now();
            lostAtLeast = std::chrono::duration<double>(ending - begun).count();
            lostAtMost = std::chrono::duration<double>(ended - beginning).count();
        }
        ASSERT_EQ(play.wait(), 0);
        // A fragment's worth of sound after the last click in both tracks.
        const double played = theirs.seconds();
        ASSERT_TRUE(test::eventually([&] { return mine.seconds() > played + 0.3 && theirs.seconds() > played + 0.3; }, 15s));

        // The end, as the recorder makes it: where both tracks can reach.
        auto end = micFiller.endAt(Clock::now());
        end = capture.endAt(end);
        micFiller.endAt(end);
        microphone->endAt(end);
        const double gapsMe = micFiller.filled() - leadMe, gapsOthers = capture.filled() - leadOthers;
        microphone->stop();
        micFiller.finish(mine);
        capture.stop();
        mine.close();
        theirs.close();

        const double offset = std::chrono::duration<double>(*theirs.firstBuffer() - *mine.firstBuffer()).count();
        std::cout << c.name << ": Me " << mine.seconds() << " s, Others " << theirs.seconds() << " s, offset " << offset
                  << " s, filled " << gapsMe << " / " << gapsOthers << " s" << std::endl;
        if (c.suspend) {
            for (const double filled : {gapsMe, gapsOthers}) {
                EXPECT_GT(filled, lostAtLeast - 0.05) << "sound lost and not made up";
                EXPECT_LT(filled, lostAtMost + 0.05);
            }
        } else {
            EXPECT_EQ(gapsMe, 0) << "silence added to Me where nothing was lost";
            EXPECT_EQ(gapsOthers, 0) << "silence added to Others where nothing was lost";
        }
        EXPECT_NEAR(mine.seconds() - theirs.seconds(), offset, 0.01) << "the tracks end apart";
        // The clicks line up. Where the output was suspended the player's later ones are its own
        // business, and the silence goes where the late sound shows it: sound still on its way
        // inside the server when the output stopped (up to a fragment) may come after it. So
        // only the click well before the suspension counts.
        const auto me = clickTimes(samples(mine.path())), others = clickTimes(samples(theirs.path()));
        const std::size_t compared = c.suspend ? 1 : 4;
        if (!c.suspend) {
            EXPECT_EQ(me.size(), 4u);
            EXPECT_EQ(others.size(), me.size());
        }
        for (std::size_t i = 0; i < compared && i < me.size() && i < others.size(); ++i)
            EXPECT_NEAR(others[i] + offset, me[i], 0.05) << "click " << i;
        EXPECT_GE(std::min(me.size(), others.size()), compared);
    }
}

using test::renderedAhead;

// A device plugged in during a take and made the default, then the one before made the default
// again, in a meeting and in a take of the microphone alone: each switch loses next to nothing
// and the tracks still end together. An idle output (and a microphone made from its monitor) has
// rendered up to 2 s ahead, and a new stream on it gets its first sound only once that has
// played: the old device records until then. The server moves a stream that follows the default
// microphone onto the new one before the tap can move it back; a microphone recorded first that
// is idle too (nothing plays into what it hears) must not be left to render ahead meanwhile. A
// microphone that posts what it heard as time passes, in small steps, as one on a sound card
// does, is switched to and from as quickly.
TEST_F(SystemAudioCaptureSound, ASwitchToANewlyAddedIdleDeviceLosesNextToNothing) {
    using Clock = TrackSink::Clock;
    using ms = std::chrono::milliseconds;
    enum class Device { output, microphone };
    // A microphone: the room's (what it hears runs), one made from an idle output's monitor, or
    // one that posts in real time.
    enum class Mic { room, idle, realTime };
    struct Case {
        const char* name;
        Device device;
        bool meeting;  // otherwise the microphone alone, its sound gathering for a fragment
        ms fragment;
        Mic first = Mic::room;  // the microphone recorded first
        Mic added = Mic::idle;
    };
    const Case cases[] = {
        {"an output, a tenth of a second", Device::output, true, 100ms},
        {"an output, a second", Device::output, true, 1000ms},
        {"a microphone in a meeting, a tenth of a second", Device::microphone, true, 100ms},
        {"a microphone in a meeting, a second", Device::microphone, true, 1000ms},
        {"a microphone alone, a tenth of a second", Device::microphone, false, 100ms},
        {"a microphone alone, a second", Device::microphone, false, 1000ms},
        {"an idle microphone to another in a meeting, a tenth of a second", Device::microphone, true, 100ms, Mic::idle},
        {"an idle microphone to another in a meeting, a second", Device::microphone, true, 1000ms, Mic::idle},
        {"an idle microphone to another alone, a tenth of a second", Device::microphone, false, 100ms, Mic::idle},
        {"an idle microphone to another alone, a second", Device::microphone, false, 1000ms, Mic::idle},
        {"to a real-time microphone in a meeting, a tenth of a second", Device::microphone, true, 100ms, Mic::room,
         Mic::realTime},
        {"from a real-time microphone alone, a second", Device::microphone, false, 1000ms, Mic::realTime},
        {"between real-time microphones alone, a tenth of a second", Device::microphone, false, 100ms, Mic::realTime,
         Mic::realTime},
        {"between real-time microphones in a meeting, a second", Device::microphone, true, 1000ms, Mic::realTime,
         Mic::realTime},
    };
    // Sound played into the old output would move to the new default with it and wake it up: the
    // room alone runs (what the microphone hears).
    test::RunningSinks running({sound::room});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(&c - cases);
        test::LoadedModules modules;
        bool loaded = true;
        const auto load = [&](const std::string& arguments) { loaded = modules.load(arguments) >= 0 && loaded; };
        // A microphone of `kind` named `name`; returns the idle output it is made from (none for a
        // real-time one, which renders nothing ahead).
        const auto makeMic = [&](Mic kind, const std::string& name) -> std::string {
            if (kind == Mic::realTime) {
                // Posts what has passed every 10 ms at most, as a sound card's microphone does.
                load("module-null-source source_name=" + name + " rate=48000 channels=2 max_latency_msec=10");
                return "";
            }
            const std::string sink = name + "_output";
            load("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
            load("module-remap-source source_name=" + name + " master=" + sink + ".monitor");
            return sink;
        };
        // The device added during the take, and the idle output it renders ahead for (if any).
        const std::string addedDevice = "quillora_added" + n;
        std::string addedAhead = addedDevice;
        if (c.device == Device::output)
            load("module-null-sink sink_name=" + addedDevice + " rate=48000 channels=2");
        else
            addedAhead = makeMic(c.added, addedDevice);
        // The device recorded first, and likewise (the default output is idle, the room runs).
        std::string first = sound::output, firstAhead = sound::output;
        if (c.device == Device::microphone) {
            first = sound::microphone;
            firstAhead.clear();
        }
        if (c.first != Mic::room) {
            first = "quillora_first" + n;
            firstAhead = makeMic(c.first, first);
            loaded = test::setDefaultSource(first) && loaded;
        }
        ASSERT_TRUE(loaded) << "the devices could not be made";

        TrackSink mine(file("me-" + n + ".caf")), theirs(file("others-" + n + ".caf"));
        CaptureGapFiller micFiller;
        auto microphone = MicrophoneInput::system();
        std::optional<SystemAudioCapture> capture;
        microphone->setFragment(c.fragment);
        if (!c.meeting) microphone->setDeliveryInterval(c.fragment);
        const auto started = Clock::now();
        micFiller.startAt(started);
        microphone->start([&](const audio::PcmBuffer& b, Clock::time_point began) { micFiller.deliver(b, began, mine); },
                          [] {});
        if (c.meeting) {
            capture.emplace();
            capture->setFragment(c.fragment);
            capture->start(theirs);
        }
        ASSERT_TRUE(test::eventually([&] { return mine.firstBuffer() && (!capture || theirs.firstBuffer()); }, 10s));
        // The silence before a track's first sound is its lead-in, not the switch's. It is counted
        // once the first sound is written after it: when the track is longer than any lead-in.
        const double leadAtMost = std::chrono::duration<double>(Clock::now() - started).count();
        ASSERT_TRUE(test::eventually(
            [&] { return mine.seconds() > leadAtMost && (!capture || theirs.seconds() > leadAtMost); }, 10s));
        const double leadMe = micFiller.filled(), leadOthers = capture ? capture->filled() : 0;

        // Switches to `device` once the output `ahead` (if any) is far ahead (a stream on it then
        // waits over a second and a half for its first sound), and waits for some of its sound in
        // the tracks. What each track filled meanwhile.
        const auto switchTo = [&](const std::string& ahead, const std::string& device, const std::string& left) {
            if (!ahead.empty()) {
                EXPECT_TRUE(test::eventually([&] { return renderedAhead(ahead) > 1.5; }, 10s)) << ahead << " not ahead";
            }
            const double filledMe = micFiller.filled(), filledOthers = capture ? capture->filled() : 0;
            if (c.device == Device::output) {
                EXPECT_TRUE(test::setDefaultSink(device));
                EXPECT_TRUE(test::eventually([&] { return capture->outputName() == device; }, 10s)) << "not on " << device;
            } else {
                EXPECT_TRUE(test::setDefaultSource(device));
                EXPECT_TRUE(test::eventually(
                    [&] { return test::clientRecordsFrom(device) && !test::clientRecordsFrom(left); }, 10s))
                    << "not on " << device;
            }
            const double me = mine.seconds(), others = theirs.seconds();
            EXPECT_TRUE(test::eventually(
                [&] { return mine.seconds() > me + 0.5 && (!capture || theirs.seconds() > others + 0.5); }, 10s));
            return std::pair{micFiller.filled() - filledMe, capture ? capture->filled() - filledOthers : 0.0};
        };
        const auto [switchMe, switchOthers] = switchTo(addedAhead, addedDevice, first);
        // Back to the device recorded first; one that is idle has had no listener since.
        const auto [backMe, backOthers] = switchTo(firstAhead, first, addedDevice);
        auto end = micFiller.endAt(Clock::now());
        if (capture) end = capture->endAt(end);
        micFiller.endAt(end);
        microphone->endAt(end);
        const double gapsMe = micFiller.filled() - leadMe, gapsOthers = capture ? capture->filled() - leadOthers : 0;
        microphone->stop();
        micFiller.finish(mine);
        if (capture) capture->stop();
        mine.close();
        theirs.close();

        std::cout << c.name << ": Me " << mine.seconds() << " s, Others " << theirs.seconds() << " s, filled " << gapsMe
                  << " / " << gapsOthers << " s (switch " << switchMe << " / " << switchOthers << ", back " << backMe
                  << " / " << backOthers << ")" << std::endl;
        const bool output = c.device == Device::output;
        EXPECT_LE(output ? switchOthers : switchMe, 0.3) << "the switch lost more than the new device kept back";
        EXPECT_LE(output ? backOthers : backMe, 0.3) << "the switch back lost more than the device kept back";
        EXPECT_EQ(output ? gapsMe : gapsOthers, 0) << "silence added to the track that did not switch";
        if (capture) {
            const double offset = std::chrono::duration<double>(*theirs.firstBuffer() - *mine.firstBuffer()).count();
            EXPECT_NEAR(mine.seconds() - theirs.seconds(), offset, 0.01) << "the tracks end apart";
        }
    }
}

}  // namespace
}  // namespace quillora
