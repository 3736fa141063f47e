#include "platform/microphone_tap.h"

#include <pulse/pulseaudio.h>

#include <cstring>

#include "platform/media_error.h"

namespace quillora::audio {
namespace {

MediaError soundError(const std::string& reason) {
    return MediaError("The microphone could not be used (" + reason + ").", reason);
}

// Holds the sound server loop's lock for a scope (never across a wait of our own: the loop's
// wait releases it).
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace

struct MicrophoneTap::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    BufferFn onBuffer;
    ChangeFn onChange;
    std::unique_ptr<PcmBuffer> staging;
    std::string source;
    std::uint32_t sourceIndex = PA_INVALID_INDEX;
    std::optional<AudioFormat> format;
    bool paused = false;

    // Scratch for the synchronous queries.
    std::string queriedDefault;
    bool queriedMonitor = false;
    bool queriedFound = false;
    pa_sample_spec queriedSpec{};
    std::uint32_t queriedIndex = PA_INVALID_INDEX;

    // Also cleans up after a constructor that failed half-way.
    ~Impl() {
        if (!loop) return;
        {
            LoopLock lock(loop);
            dropStream();
            if (ctx) {
                pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
                pa_context_set_state_callback(ctx, nullptr, nullptr);
                pa_context_disconnect(ctx);
                pa_context_unref(ctx);
                ctx = nullptr;
            }
        }
        pa_threaded_mainloop_stop(loop);  // joins the loop's thread
        pa_threaded_mainloop_free(loop);
    }

    // Under the loop lock.
    void dropStream() {
        if (!stream) return;
        pa_stream* s = stream;
        stream = nullptr;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_moved_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        paused = false;
        if (staging) staging->setFrameLength(0);
    }

    void wait(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // Under the loop lock: finds the default source and whether it is a microphone.
    void query() {
        queriedDefault.clear();
        wait(pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* info, void* self) {
                auto* impl = static_cast<Impl*>(self);
                if (info && info->default_source_name) impl->queriedDefault = info->default_source_name;
                pa_threaded_mainloop_signal(impl->loop, 0);
            },
            this));
        format.reset();
        source.clear();
        if (queriedDefault.empty()) return;
        queriedFound = false;
        wait(pa_context_get_source_info_by_name(
            ctx, queriedDefault.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* self) {
                auto* impl = static_cast<Impl*>(self);
                if (!eol && info) {
                    impl->queriedFound = true;
                    impl->queriedMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    impl->queriedSpec = info->sample_spec;
                    impl->queriedIndex = info->index;
                }
                pa_threaded_mainloop_signal(impl->loop, 0);
            },
            this));
        if (!queriedFound || queriedMonitor) return;  // the monitor of an output is no microphone
        source = queriedDefault;
        sourceIndex = queriedIndex;
        format = AudioFormat{SampleKind::float32, static_cast<double>(queriedSpec.rate),
                             static_cast<int>(queriedSpec.channels), false};
    }

    void changed() {
        if (onChange) onChange();
    }

    // On the loop's thread: splits interleaved float frames into planes, 4096 frames a buffer.
    void feed(const float* data, std::size_t frames) {
        const int channels = staging->format().channels;
        while (frames > 0) {
            const std::uint32_t at = staging->frameLength();
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames, framesPerBuffer - at));
            for (int c = 0; c < channels; ++c) {
                float* plane = staging->floatChannel(c) + at;
                for (std::uint32_t i = 0; i < n; ++i) plane[i] = data ? data[i * channels + c] : 0.0f;
            }
            if (data) data += static_cast<std::size_t>(n) * channels;
            frames -= n;
            staging->setFrameLength(at + n);
            if (staging->frameLength() == framesPerBuffer) {
                if (onBuffer) onBuffer(*staging);
                staging->setFrameLength(0);
            }
        }
    }

    static void onRead(pa_stream* s, std::size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(impl->staging->format().channels);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            impl->feed(static_cast<const float*>(data), bytes / frameBytes);  // a hole reads as silence
            pa_stream_drop(s);
        }
    }
};

MicrophoneTap::MicrophoneTap() : impl_(std::make_unique<Impl>()) {
    impl_->loop = pa_threaded_mainloop_new();
    if (!impl_->loop) throw soundError("out of memory");
    if (pa_threaded_mainloop_start(impl_->loop) < 0) {
        pa_threaded_mainloop_free(impl_->loop);
        impl_->loop = nullptr;
        throw soundError("the sound server's thread did not start");
    }
    LoopLock lock(impl_->loop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(impl_->loop);
    impl_->ctx = pa_context_new(api, "Quillora");
    if (!impl_->ctx) throw soundError("out of memory");
    pa_context_set_state_callback(
        impl_->ctx, [](pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); },
        impl_.get());
    if (pa_context_connect(impl_->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw soundError(pa_strerror(pa_context_errno(impl_->ctx)));
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(impl_->ctx);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) throw soundError(pa_strerror(pa_context_errno(impl_->ctx)));
        pa_threaded_mainloop_wait(impl_->loop);
    }
    // Another default source, or ours gone, is a change of configuration.
    pa_context_set_subscribe_callback(
        impl_->ctx,
        [](pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
            auto* impl = static_cast<Impl*>(self);
            if (!impl->stream) return;
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
                index == impl->sourceIndex) {
                impl->changed();
            } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
                pa_operation* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* self2) {
                        auto* impl2 = static_cast<Impl*>(self2);
                        const std::string now = info && info->default_source_name ? info->default_source_name : "";
                        if (impl2->stream && now != impl2->source) impl2->changed();
                    },
                    impl);
                if (op) pa_operation_unref(op);
            }
        },
        impl_.get());
    impl_->wait(pa_context_subscribe(
        impl_->ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
        [](pa_context*, int, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); },
        impl_.get()));
}

MicrophoneTap::~MicrophoneTap() = default;

std::optional<AudioFormat> MicrophoneTap::inputFormat() {
    LoopLock lock(impl_->loop);
    if (!impl_->stream) impl_->query();
    return impl_->format;
}

std::string MicrophoneTap::sourceName() {
    LoopLock lock(impl_->loop);
    if (!impl_->stream) impl_->query();
    return impl_->source;
}

void MicrophoneTap::start(BufferFn onBuffer, ChangeFn onChange) {
    LoopLock lock(impl_->loop);
    if (impl_->stream) {
        impl_->onBuffer = std::move(onBuffer);
        impl_->onChange = std::move(onChange);
        if (impl_->paused) impl_->wait(pa_stream_cork(
            impl_->stream, 0, [](pa_stream*, int, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); },
            impl_.get()));
        impl_->paused = false;
        return;
    }
    impl_->query();
    if (!impl_->format) throw soundError("no microphone was found");
    const AudioFormat f = *impl_->format;
    impl_->staging = PcmBuffer::make(f, framesPerBuffer);
    if (!impl_->staging) throw soundError("out of memory");
    impl_->onBuffer = std::move(onBuffer);
    impl_->onChange = std::move(onChange);

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(f.sampleRate), static_cast<std::uint8_t>(f.channels)};
    pa_stream* stream = pa_stream_new(impl_->ctx, "Microphone", &spec, nullptr);
    if (!stream) throw soundError(pa_strerror(pa_context_errno(impl_->ctx)));
    pa_stream_set_read_callback(stream, &Impl::onRead, impl_.get());
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* self) {
            auto* impl = static_cast<Impl*>(self);
            if (pa_stream_get_state(s) == PA_STREAM_FAILED && impl->stream == s) impl->changed();
            pa_threaded_mainloop_signal(impl->loop, 0);
        },
        impl_.get());
    pa_stream_set_moved_callback(
        stream, [](pa_stream*, void* self) { static_cast<Impl*>(self)->changed(); }, impl_.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults, except the fragment
    attr.fragsize = static_cast<std::uint32_t>(framesPerBuffer * sizeof(float) * static_cast<std::size_t>(f.channels));
    if (pa_stream_connect_record(stream, impl_->source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        pa_stream_unref(stream);
        throw soundError(pa_strerror(pa_context_errno(impl_->ctx)));
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            const std::string reason = pa_strerror(pa_context_errno(impl_->ctx));
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            throw soundError(reason);
        }
        pa_threaded_mainloop_wait(impl_->loop);
    }
    impl_->stream = stream;
    impl_->paused = false;
}

void MicrophoneTap::pause() {
    LoopLock lock(impl_->loop);
    if (!impl_->stream || impl_->paused) return;
    impl_->wait(pa_stream_cork(
        impl_->stream, 1, [](pa_stream*, int, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); },
        impl_.get()));
    impl_->paused = true;
}

void MicrophoneTap::stop() {
    LoopLock lock(impl_->loop);
    impl_->dropStream();
}

}  // namespace quillora::audio
