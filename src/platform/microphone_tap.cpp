#include "platform/microphone_tap.h"

#include <pulse/pulseaudio.h>

#include "platform/media_error.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_record_stream.h"

namespace quillora::audio {
namespace {

MediaError soundError(const std::string& reason) {
    return MediaError("The microphone could not be used (" + reason + ").", reason);
}

}  // namespace

// Everything below the connection is read and written under its loop lock: by the public calls
// and by the callbacks on the loop's thread.
struct MicrophoneTap::Impl {
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<PulseRecordStream> stream;
    BufferFn onBuffer;
    ChangeFn onChange;
    std::string source;          // the default source when last queried (a microphone)
    std::string defaultAtStart;  // the default source the stream was started on
    std::uint32_t sourceIndex = PA_INVALID_INDEX;
    std::optional<AudioFormat> format;
    bool running = false;  // started and not stopped: changes are reported
    bool paused = false;
    std::uint32_t movedFrom = PA_INVALID_INDEX;  // the source a moved stream left
    bool movedFromFound = false;

    ~Impl() { disconnect(); }

    void disconnect() {
        if (!connection) return;
        {
            PulseConnection::Lock lock(*connection);
            dropStream();
        }
        connection.reset();  // joins the loop's thread
    }

    // Under the lock.
    void dropStream() {
        stream.reset();
        running = false;
        paused = false;
    }

    void connect() {
        try {
            connection = std::make_unique<PulseConnection>("Quillora");
            PulseConnection::Lock lock(*connection);
            connection->subscribe(
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
                &Impl::onEvent, this);
        } catch (const MediaError& e) {
            connection.reset();
            throw soundError(e.reason());
        }
    }

    // A server that went away (restarted) leaves a dead context behind: make a new one rather
    // than report "no microphone" for the rest of the meeting.
    void ensureConnected() {
        bool dead = true;
        if (connection) {
            PulseConnection::Lock lock(*connection);
            dead = !connection->alive();
            if (dead) dropStream();
        }
        if (!dead) return;
        connection.reset();
        connect();
    }

    // Under the lock: finds the default source and whether it is a microphone.
    void query() {
        format.reset();
        source.clear();
        const std::string name = connection->serverInfo().defaultSource;
        if (name.empty()) return;
        const auto info = connection->sourceInfo(name);
        if (!info || info->monitor) return;  // the monitor of an output is no microphone
        source = name;
        sourceIndex = info->index;
        format = AudioFormat{SampleKind::float32, static_cast<double>(info->spec.rate), static_cast<int>(info->spec.channels),
                             false};
    }

    void changed() {
        if (running && onChange) onChange();
    }

    // The server moved the stream. To another microphone (the user's choice) it stays; onto a
    // monitor, or away from a source that is gone, it is a change.
    void moved() {
        if (!running || !stream) return;
        const std::uint32_t before = sourceIndex;
        sourceIndex = stream->deviceIndex();
        pa_context* ctx = connection->context();
        if (pa_operation* op = pa_context_get_source_info_by_index(
                ctx, sourceIndex,
                [](pa_context*, const pa_source_info* info, int eol, void* self) {
                    auto* impl = static_cast<Impl*>(self);
                    if (!eol && info && info->monitor_of_sink != PA_INVALID_INDEX && info->index == impl->sourceIndex)
                        impl->changed();
                },
                this))
            pa_operation_unref(op);
        if (before == PA_INVALID_INDEX || before == sourceIndex) return;
        movedFrom = before;
        movedFromFound = false;
        if (pa_operation* op = pa_context_get_source_info_by_index(
                ctx, before,
                [](pa_context*, const pa_source_info* info, int eol, void* self) {
                    auto* impl = static_cast<Impl*>(self);
                    if (!eol && info && info->index == impl->movedFrom) impl->movedFromFound = true;
                    if (eol && !impl->movedFromFound) impl->changed();
                },
                this))
            pa_operation_unref(op);
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->running) return;
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == impl->sourceIndex) {
            impl->changed();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* i = static_cast<Impl*>(data);
                        const std::string now = info && info->default_source_name ? info->default_source_name : "";
                        if (now != i->defaultAtStart) i->changed();
                    },
                    impl))
                pa_operation_unref(op);
        }
    }
};

MicrophoneTap::MicrophoneTap() : impl_(std::make_unique<Impl>()) { impl_->connect(); }

MicrophoneTap::~MicrophoneTap() = default;

std::optional<AudioFormat> MicrophoneTap::inputFormat() {
    try {
        impl_->ensureConnected();
        PulseConnection::Lock lock(*impl_->connection);
        if (!impl_->stream) impl_->query();
        return impl_->format;
    } catch (const MediaError&) {
        return std::nullopt;  // no server, or none that answers: no microphone either
    }
}

std::string MicrophoneTap::sourceName() {
    try {
        impl_->ensureConnected();
        PulseConnection::Lock lock(*impl_->connection);
        if (!impl_->stream) impl_->query();
        return impl_->source;
    } catch (const MediaError&) {
        return {};
    }
}

void MicrophoneTap::start(BufferFn onBuffer, ChangeFn onChange) {
    impl_->ensureConnected();
    Impl& impl = *impl_;
    PulseConnection::Lock lock(*impl.connection);
    if (impl.stream) {
        // Resuming: the stream may have ended while it was held (source removed, server gone).
        if (!impl.stream->running() || (impl.paused && !impl.stream->cork(false))) {
            impl.dropStream();
            throw soundError("the microphone stream ended");
        }
        impl.onBuffer = std::move(onBuffer);
        impl.onChange = std::move(onChange);
        impl.paused = false;
        return;
    }
    try {
        impl.query();
    } catch (const MediaError& e) {
        throw soundError(e.reason());
    }
    if (!impl.format) throw soundError("no microphone was found");
    impl.onBuffer = std::move(onBuffer);
    impl.onChange = std::move(onChange);
    PulseRecordStream::Callbacks callbacks{
        [&impl](const PcmBuffer& buffer) {
            if (impl.onBuffer) impl.onBuffer(buffer);
        },
        [&impl](pa_stream_state_t state) {
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) impl.changed();
        },
        [&impl] { impl.moved(); }};
    try {
        impl.stream = std::make_unique<PulseRecordStream>(*impl.connection, "Microphone", impl.source, *impl.format,
                                                          PA_STREAM_NOFLAGS, std::move(callbacks), true);
    } catch (const MediaError& e) {
        impl.onBuffer = nullptr;
        impl.onChange = nullptr;
        throw soundError(e.reason());
    }
    impl.defaultAtStart = impl.source;
    impl.sourceIndex = impl.stream->deviceIndex();
    impl.running = true;
    impl.paused = false;
}

void MicrophoneTap::pause() {
    if (!impl_->connection) return;
    PulseConnection::Lock lock(*impl_->connection);
    if (!impl_->stream || impl_->paused) return;
    impl_->stream->drain();
    impl_->stream->cork(true);  // a stream that ended meanwhile fails the next start()
    impl_->paused = true;
}

void MicrophoneTap::stop() {
    if (!impl_->connection) return;
    PulseConnection::Lock lock(*impl_->connection);
    if (impl_->stream && !impl_->paused) impl_->stream->drain();
    impl_->dropStream();
    impl_->onBuffer = nullptr;
    impl_->onChange = nullptr;
}

}  // namespace quillora::audio
