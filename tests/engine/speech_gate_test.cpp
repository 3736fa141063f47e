#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>

#include "engine/speech_gate.h"

using namespace quillora;

namespace {

constexpr double rate = 16000;

// A voice stand-in: syllables of a 180 Hz tone at about -23 dBFS, 150 ms on and 50 ms off.
float voice(std::size_t i) {
    const double t = static_cast<double>(i) / rate;
    const bool on = std::fmod(t, 0.2) < 0.15;
    return on ? static_cast<float>(0.1 * std::sin(2 * M_PI * 180 * t)) : 0.0f;
}

struct Changes {
    std::optional<double> started, ended;  // seconds
};

// Runs `seconds` of background, with the voice over it between `from` and `to`.
Changes judge(const std::function<float(std::size_t)>& background, double seconds, double from, double to) {
    SpeechGate gate;
    Changes out;
    const std::size_t n = gate.frameLength();
    std::vector<float> frame(n);
    const auto total = static_cast<std::size_t>(seconds * rate);
    for (std::size_t at = 0; at + n <= total; at += n) {
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(at + i) / rate;
            frame[i] = background(at + i) + (t >= from && t < to ? voice(at + i) : 0.0f);
        }
        const double end = static_cast<double>(at + n) / rate;
        switch (gate.frame(frame.data())) {
        case SpeechGate::Change::started:
            if (!out.started) out.started = end;
            break;
        case SpeechGate::Change::ended:
            if (!out.ended) out.ended = end;
            break;
        case SpeechGate::Change::none: break;
        }
    }
    return out;
}

}  // namespace

TEST(SpeechGate, SpeechEndsInEveryKindOfQuietButNotInASteadyLoudSound) {
    // The voice runs from 2 s to 4 s (its last syllable ends at 3.95 s).
    std::mt19937 random(11);
    std::uniform_real_distribution<float> lsb(-1.5f / 32768, 1.5f / 32768);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const double pauseEnds = 3.96 + SpeechGate::Options{}.endSilence;  // the first whole quiet frame, + the pause
    struct Case {
        const char* name;
        std::function<float(std::size_t)> background;
        std::optional<double> ended;  // none: never
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"digital silence", [](std::size_t) { return 0.0f; }, pauseEnds, 0.03},
        {"near-digital silence", [&](std::size_t) { return lsb(random); }, pauseEnds, 0.03},
        {"faint noise (-60 dBFS)", [&](std::size_t) { return 0.001f * gauss(random); }, pauseEnds, 0.03},
        {"faint hum (-50 dBFS)",
         [](std::size_t i) { return static_cast<float>(0.0045 * std::sin(2 * M_PI * 50 * static_cast<double>(i) / rate)); },
         pauseEnds, 0.03},
        // A muted input that comes back with its hiss: the floor follows it up in time.
        {"digital silence, then noise (-57 dBFS)",
         [&](std::size_t i) { return static_cast<double>(i) / rate < 4.2 ? 0.0f : 0.0014f * gauss(random); }, 3.95 + 1.5,
         0.5},
        {"steady loud noise (-30 dBFS)", [&](std::size_t) { return 0.03f * gauss(random); }, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto changes = judge(c.background, 8, 2.0, 4.0);
        ASSERT_TRUE(changes.started) << c.name;
        if (c.ended) {
            // Heard within a few frames of its start; ended by the pause after the last syllable.
            EXPECT_NEAR(*changes.started, 2.06, 0.03) << c.name;
            ASSERT_TRUE(changes.ended) << c.name;
            EXPECT_NEAR(*changes.ended, *c.ended, c.tolerance) << c.name;
        } else {
            // A sound that loud may carry speech: the decoder hears all of it.
            EXPECT_LT(*changes.started, 0.1) << c.name;
            EXPECT_FALSE(changes.ended) << c.name;
        }
    }
}

TEST(SpeechGate, AClickIsNoUtteranceAndShortPausesDoNotEndOne) {
    // A single loud frame in silence starts nothing.
    const auto click = judge(
        [](std::size_t i) { return i >= 16000 && i < 16320 ? 0.5f : 0.0f; }, 3, 10, 10);
    EXPECT_FALSE(click.started);

    // Pauses shorter than a sentence's end keep the utterance open; the one after it ends it.
    const auto talk = judge(
        [](std::size_t i) {
            const double t = static_cast<double>(i) / rate;
            const bool paused = (t >= 2.0 && t < 2.3) || (t >= 3.5 && t < 3.85);
            return (t >= 1.0 && t < 5.0 && !paused) ? voice(i) : 0.0f;
        },
        8, 10, 10);
    ASSERT_TRUE(talk.started);
    ASSERT_TRUE(talk.ended);
    EXPECT_NEAR(*talk.ended, 4.96 + SpeechGate::Options{}.endSilence, 0.03);
}
