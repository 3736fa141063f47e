#include <gtest/gtest.h>

#include <vector>

#include "platform/stream_clock.h"

namespace quillora::audio {
namespace {

using Outcome = StreamClock::Outcome;

struct Reading {
    double origin;
    std::int64_t written;
    Outcome outcome;
};

// Readings of a record stream's clock in a row, and the origin the buffers are stamped from after them.
TEST(StreamClock, BelievesAJumpOnlyOnceMoreSoundConfirmsIt) {
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        double origin;
    };
    const Case cases[] = {
        {"jitter is followed",
         {{100.0, 0, Outcome::followed}, {100.03, 4800, Outcome::followed}, {99.995, 9600, Outcome::followed}},
         99.995},
        // The server reconfiguring an idle output: the same wrong figure twice before any sound
        // came, then right again. Believing it put a tenth of a second of silence into a word.
        {"a moment's wrong figure, repeated before more sound came",
         {{100.0, 0, Outcome::followed}, {99.9, 0, Outcome::doubted}, {99.9, 0, Outcome::doubted},
          {100.0, 43200, Outcome::followed}},
         100.0},
        {"a suspended output: sound that never came",
         {{100.0, 48000, Outcome::followed}, {101.5, 96000, Outcome::doubted}, {101.5, 96000, Outcome::doubted},
          {101.51, 100800, Outcome::jumped}, {101.5, 105600, Outcome::followed}},
         101.5},
        {"a second figure unlike the first starts the doubt again",
         {{100.0, 0, Outcome::followed}, {100.5, 4800, Outcome::doubted}, {101.0, 9600, Outcome::doubted},
          {101.0, 14400, Outcome::jumped}},
         101.0},
        {"a doubted figure dropped when the next one agrees with the origin",
         {{100.0, 0, Outcome::followed}, {100.5, 4800, Outcome::doubted}, {100.01, 9600, Outcome::followed},
          {100.5, 14400, Outcome::doubted}},
         100.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamClock clock;
        for (const auto& r : c.readings) EXPECT_EQ(clock.add(r.origin, r.written), r.outcome) << r.origin << " at " << r.written;
        ASSERT_TRUE(clock.origin().has_value());
        EXPECT_DOUBLE_EQ(*clock.origin(), c.origin);
        EXPECT_EQ(clock.doubting(), c.readings.back().outcome == Outcome::doubted);
    }
}

}  // namespace
}  // namespace quillora::audio
