#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <pulse/pulseaudio.h>

#include "platform/pcm_buffer.h"
#include "platform/pulse_connection.h"
#include "platform/stream_clock.h"

namespace quillora::audio {

// One record stream of a PulseConnection, shared by the microphone and the capture of this
// computer's sound: float samples in small fragments (low latency), handed over as planar
// buffers of bufferFrames(rate) frames on the loop's thread. Every member is called under the
// connection's lock; the callbacks run on the loop's thread with that lock held, so they must
// only copy, write and post.
//
// Each buffer carries the moment its first frame sounded, on the monotonic clock, taken from the
// stream's own clock (the server's write index and latencies), not from when it arrived: audio
// that comes late but whole (the reader was held up) keeps its times, and audio the server never
// delivered (a suspended device, a stopped server) shows as a jump in them.
class PulseRecordStream {
public:
    using Clock = std::chrono::steady_clock;
    using BufferFn = std::function<void(const PcmBuffer&, Clock::time_point began)>;
    // The stream's state changed (ready, failed, terminated).
    using StateFn = std::function<void(pa_stream_state_t)>;
    // The server moved the stream to another device.
    using MovedFn = std::function<void()>;
    struct Callbacks {
        BufferFn onBuffer;
        StateFn onState;
        MovedFn onMoved;
    };

    // What the level meter and the live text need; a stream nobody watches live can take more
    // at a time (fewer wake-ups), up to a couple of seconds.
    static constexpr std::chrono::milliseconds defaultFragment{100};

    // About 4096 frames at 44.1 or 48 kHz (85 ms); halved for slow rates so that a buffer never
    // takes more than about 100 ms to fill, and never shorter than 20 ms.
    static std::uint32_t bufferFrames(double sampleRate);

    // Connects a record stream of `format` (float32, planar as delivered) to `device`. With
    // `waitReady` the call waits (bounded) until the stream runs and throws MediaError whose
    // reason says why it did not; without, it returns once connecting has begun and onState
    // tells the outcome. The server hands the sound over in fragments of about `fragment`.
    // Throws MediaError when the stream cannot even be made.
    PulseRecordStream(PulseConnection& connection, const char* name, const std::string& device, const AudioFormat& format,
                      pa_stream_flags_t flags, Callbacks callbacks, bool waitReady,
                      std::chrono::milliseconds fragment = defaultFragment);
    // Disconnects; no callback runs afterwards. Under the lock.
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    pa_stream_state_t state() const { return pa_stream_get_state(stream_); }
    bool running() const { return state() == PA_STREAM_READY; }
    // The device the stream is on now (it may have been moved).
    std::uint32_t deviceIndex() const { return pa_stream_get_device_index(stream_); }
    std::string deviceName() const;
    // The stream's own index on the server.
    std::uint32_t index() const { return pa_stream_get_index(stream_); }
    const AudioFormat& format() const { return format_; }
    // How long after it sounded the source may post a frame, as the server last told (zero until
    // it has), at most sourceLatencyLimit: about a fragment for a microphone that posts as it
    // hears, seconds for one that posts in large blocks. Sound that late is not lost yet.
    std::chrono::milliseconds sourceLatency() const;
    static constexpr std::chrono::milliseconds sourceLatencyLimit{2000};

    // Asks for fragments of about `fragment` from now on, without a break in the sound or in
    // its times.
    void setFragment(std::chrono::milliseconds fragment);
    std::chrono::milliseconds fragment() const { return fragment_; }
    // The take ends at `end`: drain() waits (bounded) until the sound up to it has come.
    void endAt(Clock::time_point end) { clock_.endAt(end); }

    // Reads what has arrived and hands over the partial buffer too, so nothing recorded is lost
    // at a stop, a pause or a reconnect.
    void drain();
    // Pauses or resumes the stream; false when the server refused or did not answer in time.
    bool cork(bool paused);
    // Readings of the stream's clock it asked the server for (figures and tests).
    std::uint64_t timingRequests() const { return timingRequests_; }

private:
    void release();
    static void onRead(pa_stream* s, std::size_t, void* self);
    void readAll();
    void readAllLater();
    pa_buffer_attr attributes() const;
    void feed(const float* data, std::size_t frames);
    void deliver();
    void timingUpdated();
    void askTiming();

    PulseConnection& connection_;
    pa_stream* stream_ = nullptr;
    AudioFormat format_;
    Callbacks callbacks_;
    std::unique_ptr<PcmBuffer> staging_;
    std::int64_t read_ = 0;          // frames read from the stream so far
    std::int64_t stagingFrom_ = 0;   // the stream position of the staging buffer's first frame
    StreamClock clock_;
    std::chrono::milliseconds fragment_;
    bool askedMeasure_ = false;  // a reading was asked for as the first sound came
    std::chrono::microseconds sourceLatency_{0};
    pa_defer_event* readLater_ = nullptr;  // reads once all that came in this wake-up is in
    std::uint64_t timingRequests_ = 0;
};

}  // namespace quillora::audio
