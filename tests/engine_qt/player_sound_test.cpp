#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/qt/player.h"
#include "engine_qt/support/qt_app.h"
#include "common/sound_server.h"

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
    test::waitUntil([] { return false; }, 500ms);

    player.play(0.0);
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(test::waitUntil([&] { return player.time() > 0.3; }, 30s)) << "the position never moved";
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(test::waitUntil([&] { return !player.isPlaying(); }, 30s)) << "playback never ended";
    // The sound server may still hold the last part of the audio when the player reports the end.
    test::waitUntil([] { return false; }, 1500ms);
    recorder.terminate();
    recorder.waitForFinished(3000);

    const QByteArray raw = recorder.readAllStandardOutput();
    std::vector<float> samples(static_cast<std::size_t>(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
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
