/*
 * Keeps one corked record stream connected to a named source, with the wanted fragment size in its
 * buffer attributes. The constructor starts connecting and does not wait for the outcome. If it
 * gives up, stream_ stays null, and the other members then do nothing.
 */
#include "platform/source_hold.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillora::audio {

SourceHold::SourceHold(PulseConnection& connection, const std::string& source, const AudioFormat& format,
                       std::chrono::milliseconds fragment)
    : connection_(connection), source_(source), format_(format) {
    // The source's rate and channels; being corked, it has nothing converted.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sampleRate),
                              static_cast<std::uint8_t>(format_.channels)};
    if (spec.rate == 0 || spec.channels == 0 || spec.channels > PA_CHANNELS_MAX) return;
    stream_ = pa_stream_new(connection_.context(), "Microphone (kept ready)", &spec, nullptr);
    if (!stream_) return;
    const pa_buffer_attr attr = attributes(fragment);
    // No timing updates: they would wake the loop for a stream that delivers nothing.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
}

SourceHold::~SourceHold() {
    if (!stream_) return;
    // Only a stream that is connecting or ready can be disconnected; the reference is dropped in
    // either case.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

// The latency a record stream asks of its source is its fragment.
pa_buffer_attr SourceHold::attributes(std::chrono::milliseconds fragment) const {
    pa_buffer_attr attr;
    // All bits set is PulseAudio's mark for "server default", so only fragsize is asked for.
    std::memset(&attr, 0xff, sizeof attr);
    // At 48000 Hz, 2 channels and 100 ms: 4800 frames, 38400 bytes. The minimum of one frame keeps
    // fragsize from becoming 0.
    const double frames = std::max(1.0, std::round(format_.sampleRate * std::chrono::duration<double>(fragment).count()));
    attr.fragsize = static_cast<std::uint32_t>(frames * sizeof(float) * static_cast<double>(format_.channels));
    return attr;
}

void SourceHold::setFragment(std::chrono::milliseconds fragment) {
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const pa_buffer_attr attr = attributes(fragment);
    // Dropping the reference does not cancel the request; its result is not awaited.
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

}  // namespace quillora::audio
