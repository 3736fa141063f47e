// A held source against the private sound server. A microphone made from an idle output's
// monitor renders up to 2 s ahead once no stream asks for less, and a stream that comes to it
// then waits that long for its first sound; held, it keeps delivering in small steps, and a
// change of the default leaves the hold where it is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_record_stream.h"
#include "platform/source_hold.h"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sound = test::sound;

class SourceHoldSound : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestSoundServer();
        test::restoreDefaults();
    }
};

TEST_F(SourceHoldSound, AnIdleMicrophoneHeldDeliversAtOnceAndStaysWhereItIs) {
    // Two idle outputs and a microphone made from each one's monitor; one of them held.
    test::LoadedModules modules;
    const std::string heldSink = "quillora_hold_held", freeSink = "quillora_hold_free";
    const std::string held = heldSink + "_mic", free = freeSink + "_mic";
    for (const auto& sink : {heldSink, freeSink}) {
        ASSERT_GE(modules.load("module-null-sink sink_name=" + sink + " rate=48000 channels=2"), 0);
        ASSERT_GE(modules.load("module-remap-source source_name=" + sink + "_mic master=" + sink + ".monitor"), 0);
    }
    const AudioFormat format{SampleKind::float32, 48000, 2, false};
    PulseConnection connection("Quillora");
    // A stream on each device, made at once: when each delivered its first sound.
    struct First {
        std::atomic<bool> came{false};
        Clock::time_point at;
    };
    const auto record = [&](First (&first)[2]) {
        std::vector<std::unique_ptr<PulseRecordStream>> streams;
        PulseConnection::Lock lock(connection);
        for (int i = 0; i < 2; ++i) {
            PulseRecordStream::Callbacks callbacks{[&f = first[i]](const PcmBuffer&, Clock::time_point) {
                                                       if (f.came) return;
                                                       f.at = Clock::now();
                                                       f.came = true;
                                                   },
                                                   nullptr, nullptr};
            streams.push_back(std::make_unique<PulseRecordStream>(connection, "test", i == 0 ? held : free, format,
                                                                  PA_STREAM_NOFLAGS, callbacks, true, 100ms));
        }
        return streams;
    };
    const auto drop = [&](std::vector<std::unique_ptr<PulseRecordStream>>& streams) {
        PulseConnection::Lock lock(connection);
        streams.clear();
    };

    std::vector<std::unique_ptr<PulseRecordStream>> streams;
    std::optional<SourceHold> hold;
    // Streams and holds go under the connection's lock, however the test ends.
    struct Release {
        std::function<void()> fn;
        ~Release() { fn(); }
    } release{[&] {
        PulseConnection::Lock lock(connection);
        streams.clear();
        hold.reset();
    }};

    // Both devices recorded, so both deliver in small steps; then only the hold stays on one.
    First before[2];
    streams = record(before);
    ASSERT_TRUE(test::eventually([&] { return before[0].came && before[1].came; }, 10s));
    {
        PulseConnection::Lock lock(connection);
        hold.emplace(connection, held, format, 100ms);
    }
    ASSERT_TRUE(test::eventually([&] { return test::clientRecordsFrom(held); }, 5s));
    drop(streams);

    // A change of the default (the server moves the streams that follow it) leaves it there.
    ASSERT_TRUE(test::setDefaultSource(held));
    ASSERT_TRUE(test::setDefaultSource(free));
    EXPECT_TRUE(test::clientRecordsFrom(held)) << "the hold moved with the default";
    EXPECT_FALSE(test::clientRecordsFrom(free));

    // Once the device left alone is far ahead, the held one is not.
    ASSERT_TRUE(test::eventually([&] { return test::renderedAhead(freeSink) > 1.5; }, 10s));
    EXPECT_LT(test::renderedAhead(heldSink), 0.5) << "the held device rendered ahead";

    // A stream coming back to each: on the held one its first sound is a few fragments away; on
    // the other it waits until what was rendered ahead has played.
    First after[2];
    const Clock::time_point opened = Clock::now();
    streams = record(after);
    ASSERT_TRUE(test::eventually([&] { return after[0].came && after[1].came; }, 10s));
    const double heldWait = std::chrono::duration<double>(after[0].at - opened).count();
    const double freeWait = std::chrono::duration<double>(after[1].at - opened).count();
    EXPECT_LT(heldWait, 0.6) << "the held device kept its first sound back";
    EXPECT_GT(freeWait, 1.0) << "the device left alone did not render ahead (nothing to hold it from)";
}

}  // namespace
}  // namespace quillora::audio
