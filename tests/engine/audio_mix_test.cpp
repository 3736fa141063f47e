/*
 * Checks AudioTools::mix, which lays one record-format track over another, the second moved by an
 * offset in seconds, and encodes the sum as M4A. writeTrack makes each track a pure tone, mostly
 * of different pitch, so toneLevel can tell after decoding which one sounds in a given window. The
 * remaining tests cover odd offsets, clipping, refused input and what stays on disk after
 * cancellation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/audio_tools.h"
#include "engine/support/audio_fixtures.h"
#include "engine/support/track_probe.h"
#include "platform/media_error.h"

namespace quillora {
namespace {

// A record-format track written the way the recorder writes it.
void writeTrack(const std::filesystem::path& path, double seconds, double hz, float amp = 0.4f) {
    // A local writer, so the file is finished when this function returns and before mix opens it.
    auto file = AudioTools::newRecordingFile(path);
    const auto frames = static_cast<std::uint32_t>(seconds * 48000);
    auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), 4096);
    // The phase comes from the absolute index at + i, so the tone has no jump between blocks. One
    // second is 48000 frames: 11 full blocks and a last one of 2944.
    for (std::uint32_t at = 0; at < frames; at += 4096) {
        const std::uint32_t n = std::min<std::uint32_t>(4096, frames - at);
        for (std::uint32_t i = 0; i < n; ++i)
            buffer->floatChannel(0)[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * double(at + i) / 48000));
        // The buffer is reused, so the length must shrink for the last block to keep old samples
        // beyond n out of the file.
        buffer->setFrameLength(n);
        file->write(*buffer);
    }
}

class AudioMix : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(AudioMix, OffsetPlacesTrackBLaterAndLengthsAddUp) {
    writeTrack(dir / "me.caf", 1.0, 440);
    writeTrack(dir / "others.caf", 1.0, 1000);
    struct Case {
        double offset;
        double length;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The length is the later of A's end and offset + B's length: 2.0 + 1.0 = 3.0. Negative and
    // non-finite offsets count as 0, so both tracks start together and give 1.0. 1e300 is cut to
    // 60, hence 61.
    const Case cases[] = {{0.25, 1.25}, {2.0, 3.0}, {-3.0, 1.0}, {nan, 1.0}, {-inf, 1.0}, {0.0, 1.0},
                          // A wild offset is bounded: at most a minute of silence for a short track A.
                          {1e300, 61.0}, {inf, 1.0}};
    for (const auto& c : cases) {
        const auto out = dir / "audio.m4a";
        AudioTools::mix(dir / "me.caf", dir / "others.caf", c.offset, out);
        // One AAC frame is 1024 / 48000, about 0.021 s, so padding stays within the tolerance.
        EXPECT_NEAR(AudioTools::duration(out), c.length, 0.03) << "offset " << c.offset;
    }
}

TEST_F(AudioMix, EachTrackSoundsWhereItShould) {
    writeTrack(dir / "me.caf", 1.0, 440);
    writeTrack(dir / "others.caf", 1.0, 1000);
    const auto out = dir / "audio.m4a";
    // Track A fills 0 to 1.0 s and track B 0.25 to 1.25 s.
    AudioTools::mix(dir / "me.caf", dir / "others.caf", 0.25, out);
    const auto s = test::decodeMono48k(out);
    // A alone, then both, then B alone (windows kept clear of the joints).
    EXPECT_GT(test::toneLevel(s, 440, 0.02, 0.22), 0.3);
    // Lossy coding leaves traces at other pitches, so an absent tone is held to a tenth of the
    // level asked of a present one.
    EXPECT_LT(test::toneLevel(s, 1000, 0.02, 0.22), 0.03);
    EXPECT_GT(test::toneLevel(s, 440, 0.3, 0.95), 0.3);
    EXPECT_GT(test::toneLevel(s, 1000, 0.3, 0.95), 0.3);
    EXPECT_LT(test::toneLevel(s, 440, 1.03, 1.23), 0.03);
    EXPECT_GT(test::toneLevel(s, 1000, 1.03, 1.23), 0.3);

    AudioTools::mix(dir / "me.caf", dir / "others.caf", 2.0, out);
    const auto gap = test::decodeMono48k(out);
    // A sine of amplitude 0.4 has an RMS of about 0.28.
    EXPECT_GT(test::rms(gap, 0.1, 0.9), 0.2);
    EXPECT_LT(test::rms(gap, 1.05, 1.95), 0.01);  // silence between the tracks
    EXPECT_GT(test::toneLevel(gap, 1000, 2.1, 2.9), 0.3);
}

TEST_F(AudioMix, SumsAreClippedToFullScale) {
    writeTrack(dir / "a.caf", 1.0, 440, 0.8f);
    writeTrack(dir / "b.caf", 1.0, 440, 0.8f);
    // Same pitch, same phase, no offset: the crests coincide and 0.8 + 0.8 asks for 1.6.
    AudioTools::mix(dir / "a.caf", dir / "b.caf", 0, dir / "audio.m4a");
    const auto s = test::decodeMono48k(dir / "audio.m4a");
    float peak = 0;
    for (float v : s) peak = std::max(peak, std::abs(v));
    // Averaging would peak at 0.8, so this bound shows a true sum. The upper one lies above 1.0
    // because decoded AAC overshoots at clipped crests.
    EXPECT_GT(peak, 0.9f);
    EXPECT_LT(peak, 1.2f);  // 1.6 without clipping
}

TEST_F(AudioMix, EmptyTrackBGivesTrackAsLength) {
    writeTrack(dir / "me.caf", 1.0, 440);
    AudioTools::newRecordingFile(dir / "others.caf");  // opened and closed: no frames
    // With no frames in B there is nothing to place, so the offset adds no silence: the result is
    // 1.0 s, not 5.0.
    AudioTools::mix(dir / "me.caf", dir / "others.caf", 5.0, dir / "audio.m4a");
    EXPECT_NEAR(AudioTools::duration(dir / "audio.m4a"), 1.0, 0.03);
}

TEST_F(AudioMix, TracksInAnotherFormatAreRefused) {
    writeTrack(dir / "me.caf", 1.0, 440);
    test::writeWav(dir / "others.wav", 44100, 1, 44100, test::sine(440, 44100));
    try {
        AudioTools::mix(dir / "me.caf", dir / "others.wav", 0, dir / "audio.m4a");
        // FAIL returns from the test at once; it is reached only if mix accepts the track.
        FAIL() << "mixed a 44.1 kHz track";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.kind(), AudioError::Kind::unreadable);
        EXPECT_STREQ(e.what(), "The audio could not be read (tracks differ).");
    }
    EXPECT_THROW(AudioTools::mix(dir / "me.caf", dir / "missing.caf", 0, dir / "audio.m4a"), audio::MediaError);
}

TEST_F(AudioMix, AFailedWriteNamesTheFileTheUserWillSee) {
    writeTrack(dir / "me.caf", 1, 300);
    writeTrack(dir / "others.caf", 1, 500);
    try {
        AudioTools::mix(dir / "me.caf", dir / "others.caf", 0, dir / "gone" / "recording.m4a");
        FAIL() << "mixed into a folder that is not there";
    } catch (const audio::MediaError& e) {
        // The sentence must carry the name asked for, not a working name used during encoding.
        EXPECT_EQ(std::string(e.what()),
                  "The file \u201Crecording.m4a\u201D could not be created (No such file or directory).");
    }
}

TEST_F(AudioMix, CancellationStopsTheMix) {
    writeTrack(dir / "me.caf", 3.0, 440);
    writeTrack(dir / "others.caf", 3.0, 1000);
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(AudioTools::mix(dir / "me.caf", dir / "others.caf", 0, dir / "audio.m4a", stop.get_token()), Cancelled);
    EXPECT_FALSE(std::filesystem::exists(dir / "audio.m4a"));
    // Counts every entry, hidden ones included: just the two tracks.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no partial file left
}

}  // namespace
}  // namespace quillora
