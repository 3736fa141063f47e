/*
 * Checks the queue that carries analyzer input from a producer to a reader: units arrive in order,
 * the end comes after them, and a blocked reader is woken by input, by the end and by
 * cancellation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/analyzer_input_stream.h"
#include "platform/task.h"

using namespace quillora;
using namespace quillora::speech;
using namespace std::chrono_literals;

namespace {

// The samples are left unset; the frame count alone tells one unit from another.
AnalyzerInput unit(std::uint32_t frames, std::optional<double> start = std::nullopt) {
    auto b = audio::PcmBuffer::make(audio::AudioFormat{}, frames);
    b->setFrameLength(frames);
    return AnalyzerInput{std::move(b), start};
}

}  // namespace

TEST(AnalyzerInputStream, DeliversInOrderThenEndsOnceDrained) {
    AnalyzerInputStream s;
    EXPECT_TRUE(s.yield(unit(1, 0.0)));
    EXPECT_TRUE(s.yield(unit(2, 0.5)));
    s.finish();
    EXPECT_FALSE(s.yield(unit(3)));  // ignored after the end
    auto a = s.next();
    auto b = s.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->buffer->frameLength(), 1u);
    EXPECT_EQ(b->startTime, 0.5);
    EXPECT_FALSE(s.next().has_value());
    // Asked twice to show that the end is lasting.
    EXPECT_FALSE(s.next().has_value());
}

TEST(AnalyzerInputStream, AWaitingReaderWakesForInputEndAndCancellation) {
    AnalyzerInputStream s;
    std::optional<AnalyzerInput> got;
    std::jthread reader([&] { got = s.next(); });
    // Gives the reader time to block in next(). Joining it before looking at got makes the read
    // free of races.
    std::this_thread::sleep_for(20ms);
    s.yield(unit(7));
    reader.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->buffer->frameLength(), 7u);

    bool ended = false;
    std::jthread endReader([&] { ended = !s.next().has_value(); });
    std::this_thread::sleep_for(20ms);
    s.finish();
    endReader.join();
    EXPECT_TRUE(ended);

    // A new stream is needed, since the finished one would answer at once instead of waiting.
    AnalyzerInputStream open;
    std::stop_source stop;
    bool cancelled = false;
    std::jthread cancelReader([&] {
        try {
            open.next(stop.get_token());
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    cancelReader.join();
    EXPECT_TRUE(cancelled);
}
