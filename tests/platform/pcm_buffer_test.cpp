/*
 * Checks the buffer's limits and its copies: unusable formats and wrong channel requests give
 * null, lengths are held to the capacity, and a copy has the source's format and valid frames in
 * storage of its own.
 */
#include <gtest/gtest.h>

#include "platform/pcm_buffer.h"

using namespace quillora::audio;

TEST(PcmBuffer, MakeRejectsUnusableFormats) {
    EXPECT_EQ(PcmBuffer::make(AudioFormat{SampleKind::float32, 48000, 0, false}, 16), nullptr);
    EXPECT_EQ(PcmBuffer::make(AudioFormat{SampleKind::float32, 0, 1, false}, 16), nullptr);
    // The default format has to be usable, and a new buffer holds no valid frames however large
    // its capacity.
    auto b = PcmBuffer::make(AudioFormat{}, 16);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frameLength(), 0u);
    b->setFrameLength(100);  // clamps to capacity
    EXPECT_EQ(b->frameLength(), 16u);
    EXPECT_EQ(b->int16Channel(0), nullptr);  // wrong kind
    EXPECT_EQ(b->floatChannel(1), nullptr);  // no such channel
}

TEST(PcmBuffer, CopyIsIndependentForEverySampleKind) {
    for (auto kind : {SampleKind::float32, SampleKind::int16, SampleKind::int32}) {
        AudioFormat f{kind, 16000, 2, false};
        auto src = PcmBuffer::make(f, 8);
        ASSERT_NE(src, nullptr);
        src->setFrameLength(5);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 5; ++i) {
                // Each sample names its place: channel 1, frame 3 holds 13. The channels hold 0 to
                // 4 and 10 to 14, so swapped channels or shifted frames show.
                if (kind == SampleKind::float32) src->floatChannel(c)[i] = c * 10.0f + i;
                if (kind == SampleKind::int16) src->int16Channel(c)[i] = static_cast<int16_t>(c * 10 + i);
                if (kind == SampleKind::int32) src->int32Channel(c)[i] = c * 10 + i;
            }
        auto dup = src->copy();
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(dup->format(), f);
        EXPECT_EQ(dup->frameLength(), 5u);
        // The copy is sized by the 5 valid frames, not the source's capacity of 8.
        EXPECT_EQ(dup->capacity(), 5u);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 5; ++i) {
                double v = kind == SampleKind::float32 ? dup->floatChannel(c)[i]
                           : kind == SampleKind::int16 ? dup->int16Channel(c)[i]
                                                       : dup->int32Channel(c)[i];
                EXPECT_EQ(v, c * 10.0 + i);
            }
        if (kind == SampleKind::float32) {
            // Written after copying: shared storage would show 99 in the copy.
            src->floatChannel(0)[0] = 99;
            EXPECT_EQ(dup->floatChannel(0)[0], 0.0f);
        }
    }
}

TEST(PcmBuffer, CopyOfEmptyBufferIsEmptyWithSameFormat) {
    auto src = PcmBuffer::make(AudioFormat{}, 4096);
    ASSERT_NE(src, nullptr);
    // With no valid frames the copy must still be a buffer, not null.
    auto dup = src->copy();
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->frameLength(), 0u);
    EXPECT_EQ(dup->format(), src->format());
}
