#include "platform/pulse_record_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media_error.h"

namespace quillora::audio {
namespace {

MediaError failure(const std::string& reason) { return MediaError(reason, reason); }

double secondsNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

std::uint32_t PulseRecordStream::bufferFrames(double sampleRate) {
    std::uint32_t frames = 4096;
    while (frames > 256 && sampleRate > 0 && frames / sampleRate > 0.1 && (frames / 2) / sampleRate >= 0.02) frames /= 2;
    return frames;
}

PulseRecordStream::PulseRecordStream(PulseConnection& connection, const char* name, const std::string& device,
                                     const AudioFormat& format, pa_stream_flags_t flags, Callbacks callbacks,
                                     bool waitReady, std::chrono::milliseconds fragment)
    : connection_(connection),
      format_(format),
      callbacks_(std::move(callbacks)),
      clock_(format.sampleRate),
      fragment_(fragment) {
    format_.sample = SampleKind::float32;
    format_.interleaved = false;
    const std::uint32_t frames = bufferFrames(format_.sampleRate);
    staging_ = PcmBuffer::make(format_, frames);
    if (!staging_) throw failure("out of memory");

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sampleRate),
                              static_cast<std::uint8_t>(format_.channels)};
    stream_ = pa_stream_new(connection_.context(), name, &spec, nullptr);
    if (!stream_) throw failure(connection_.lastError());
    pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* data) {
            auto* self = static_cast<PulseRecordStream*>(data);
            self->connection_.signal();
            if (self->callbacks_.onState) self->callbacks_.onState(pa_stream_get_state(s));
        },
        this);
    pa_stream_set_moved_callback(
        stream_,
        [](pa_stream*, void* data) {
            auto* self = static_cast<PulseRecordStream*>(data);
            if (self->callbacks_.onMoved) self->callbacks_.onMoved();
        },
        this);
    pa_stream_set_latency_update_callback(
        stream_, [](pa_stream*, void* data) { static_cast<PulseRecordStream*>(data)->timingUpdated(); }, this);

    const pa_buffer_attr attr = attributes();
    const auto all = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr, all) < 0) {
        const std::string reason = connection_.lastError();
        release();
        throw failure(reason);
    }
    if (!waitReady) return;
    const bool settled = connection_.waitUntil([&] { return state() != PA_STREAM_CREATING; });
    if (!running()) {
        const std::string reason = settled ? connection_.lastError() : "the sound server did not answer in time";
        release();
        throw failure(reason);
    }
}

PulseRecordStream::~PulseRecordStream() { release(); }

// With the server's default attributes the audio arrives in bursts of up to 2 s; the fragment,
// with the latency adjusted to it, sets how often the sound comes (and the process wakes).
pa_buffer_attr PulseRecordStream::attributes() const {
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    const double seconds = std::chrono::duration<double>(fragment_).count();
    const auto fragmentFrames =
        static_cast<std::size_t>(std::max(double(staging_->capacity()), std::round(format_.sampleRate * seconds)));
    attr.fragsize = static_cast<std::uint32_t>(fragmentFrames * sizeof(float) * static_cast<std::size_t>(format_.channels));
    return attr;
}

void PulseRecordStream::setFragment(std::chrono::milliseconds fragment) {
    if (fragment == fragment_) return;
    fragment_ = fragment;
    if (!running()) return;
    const pa_buffer_attr attr = attributes();
    // The sound keeps coming meanwhile; only the pattern of its arrivals changes.
    clock_.restartArrivals();
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseRecordStream::release() {
    if (readLater_) connection_.api()->defer_free(readLater_);
    readLater_ = nullptr;
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

std::chrono::milliseconds PulseRecordStream::sourceLatency() const {
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(sourceLatency_), sourceLatencyLimit);
}

std::string PulseRecordStream::deviceName() const {
    const char* name = pa_stream_get_device_name(stream_);
    return name ? name : "";
}

void PulseRecordStream::onRead(pa_stream*, std::size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    if (self->connection_.wakeInterval().count() > 0)
        self->readAllLater();
    else
        self->readAll();
}

// While the server's messages gather, one wake-up brings many fragments, each with its own read
// callback; judged one by one, the first would look a whole hold late and the rest be held back
// (copied) until the last brought the stream back in step, with a reading of the clock asked for
// every time. Read once, after the wake-up has taken in all that came.
void PulseRecordStream::readAllLater() {
    pa_mainloop_api* api = connection_.api();
    if (!readLater_) {
        readLater_ = api->defer_new(
            api,
            [](pa_mainloop_api* a, pa_defer_event* e, void* data) {
                a->defer_enable(e, 0);
                static_cast<PulseRecordStream*>(data)->readAll();
            },
            this);
        if (!readLater_) {
            readAll();
            return;
        }
    }
    api->defer_enable(readLater_, 1);
}

void PulseRecordStream::readAll() {
    if (!running()) return;
    const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(format_.channels);
    // Everything that came meanwhile arrived by now, and only its end tells whether it came in
    // step: a reader that was held up gets its backlog late but whole, the last of it on time.
    // Before its buffers go: sound out of step with the frames before it waits for a reading.
    const std::size_t readable = pa_stream_readable_size(stream_);
    if (readable == static_cast<std::size_t>(-1) || readable < frameBytes) return;
    if (clock_.arrived(read_ + static_cast<std::int64_t>(readable / frameBytes), secondsNow(), callbacks_.onBuffer))
        askTiming();
    // With sound flowing the server sends every block its source posts: peek until empty.
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
        const std::size_t frames = bytes / frameBytes;
        feed(static_cast<const float*>(data), frames);  // a hole reads as silence
        pa_stream_drop(stream_);
        connection_.signal();  // a stop may wait for the sound up to its end
        // The first sound came: a reading now measures the clock the buffers wait for.
        if (!askedMeasure_) {
            askedMeasure_ = true;
            if (!clock_.measured()) askTiming();
        }
    }
}

void PulseRecordStream::feed(const float* data, std::size_t frames) {
    const int channels = format_.channels;
    const std::uint32_t capacity = staging_->capacity();
    while (frames > 0) {
        const std::uint32_t at = staging_->frameLength();
        if (at == 0) stagingFrom_ = read_;
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames, capacity - at));
        for (int c = 0; c < channels; ++c) {
            float* plane = staging_->floatChannel(c) + at;
            for (std::uint32_t i = 0; i < n; ++i) plane[i] = data ? data[std::size_t{i} * channels + c] : 0.0f;
        }
        if (data) data += static_cast<std::size_t>(n) * channels;
        frames -= n;
        read_ += n;
        staging_->setFrameLength(at + n);
        if (staging_->frameLength() == capacity) deliver();
    }
}

void PulseRecordStream::deliver() {
    clock_.buffer(*staging_, stagingFrom_, read_, callbacks_.onBuffer);
    staging_->setFrameLength(0);
}

void PulseRecordStream::askTiming() {
    ++timingRequests_;
    if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(op);
}

// The server says how much it had written into the stream's queue at a moment of its own clock,
// and how long the newest of that had been on its way (in the device, on the fly; for a monitor,
// how long until it is played): so when frame 0 sounded.
void PulseRecordStream::timingUpdated() {
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info) return;
    sourceLatency_ = std::chrono::microseconds(info->configured_source_usec);
    if (info->write_index_corrupt || format_.sampleRate <= 0) return;
    timeval nowReal{};
    pa_gettimeofday(&nowReal);
    const double age = double(pa_timeval_diff(&nowReal, &info->timestamp)) / PA_USEC_PER_SEC *
                       (pa_timeval_cmp(&nowReal, &info->timestamp) >= 0 ? 1 : -1);
    if (age < -1 || age > 10) return;  // the wall clock was set meanwhile
    const double nowMono = secondsNow();
    const double frameBytes = sizeof(float) * static_cast<double>(format_.channels);
    const double written = double(info->write_index) / frameBytes;
    const double reading = nowMono - age - double(info->source_usec) / PA_USEC_PER_SEC +
                           double(info->sink_usec) / PA_USEC_PER_SEC - written / format_.sampleRate;
    // Before any sound a reading is a forecast of when it will come: an idle output's monitor
    // forecasts from the output's latency, and a source that renders ahead (made from a monitor)
    // delivers its first sound only when its output has played what it had rendered.
    const bool forecast = info->write_index == 0;
    if (clock_.reading(reading, !forecast, nowMono, callbacks_.onBuffer)) askTiming();
}

void PulseRecordStream::drain() {
    // The loop may be letting the server's messages gather: an answer from the server comes
    // after all it sent before, so once it is in, everything recorded so far has been read.
    if (running() && !connection_.inLoop() && connection_.wakeInterval().count() > 0) {
        connection_.wait(pa_stream_update_timing_info(stream_, &PulseConnection::signalStream, &connection_),
                         std::chrono::milliseconds(1000));
    }
    readAll();
    // The sound up to the end of the take is at most a fragment away, and what the source still
    // holds back. The loop's own thread cannot wait for it: it is the one that would read it.
    if (!clock_.reachedEnd(read_) && !connection_.inLoop())
        connection_.waitUntil([this] { return clock_.reachedEnd(read_) || !running(); },
                              fragment_ + sourceLatency() + std::chrono::milliseconds(1000));
    readAll();
    if (staging_->frameLength() > 0) deliver();
    clock_.release(read_, callbacks_.onBuffer);
}

bool PulseRecordStream::cork(bool paused) {
    if (!running()) return false;
    struct Answer {
        PulseConnection* connection;
        bool ok = false;
    } answer{&connection_};
    const bool answered = connection_.wait(pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int success, void* data) {
            auto* a = static_cast<Answer*>(data);
            a->ok = success != 0;
            a->connection->signal();
        },
        &answer));
    return answered && answer.ok && running();
}

}  // namespace quillora::audio
