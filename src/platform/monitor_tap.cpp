#include "platform/monitor_tap.h"

#include <optional>

#include <pulse/pulseaudio.h>

#include "platform/pending_operation.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_record_stream.h"

namespace quillora::audio {
namespace {

MediaError captureError(const std::string& reason) {
    return MediaError("This computer's sound could not be recorded (" + reason + ").", reason);
}

constexpr const char* serverAway = "the sound server is not answering";

}  // namespace

AudioFormat MonitorTap::format() { return AudioFormat{SampleKind::float32, 48000, 2, false}; }

// The connection is made by start() and dropped by stop(); everything else is read and written
// under its loop lock, by the public calls and by the callbacks on the loop's thread.
struct MonitorTap::Impl {
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<PulseRecordStream> stream;
    BufferFn onBuffer;
    std::string sink;  // the output whose monitor the stream records
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    bool running = false;  // started and not stopped: follow the default output
    int connections = 0;
    bool streamRan = false;  // the stream reached the running state
    PendingOperation pending;  // the lookup of the output to reconnect to
    mutable std::mutex troubleLock;   // guards `trouble` alone, so it can be read without the loop
    std::string trouble;
    std::chrono::milliseconds fragment = PulseRecordStream::defaultFragment;
    std::optional<Clock::time_point> end;

    ~Impl() { stop(); }

    void setTrouble(std::string text) {
        std::lock_guard guard(troubleLock);
        trouble = std::move(text);
    }

    void stop() {
        if (!connection) return;
        {
            PulseConnection::Lock lock(*connection);
            running = false;
            pending.cancel();
            dropStream();
            onBuffer = nullptr;
            end.reset();
        }
        connection.reset();  // joins the loop's thread
        setTrouble({});
    }

    // Hands over what the stream has delivered, then lets it go.
    void dropStream() {
        if (stream) stream->drain();
        stream.reset();
        sink.clear();
        sinkIndex = PA_INVALID_INDEX;
    }

    PulseRecordStream::Callbacks callbacks() {
        return {[this](const PcmBuffer& buffer, Clock::time_point began) {
                    if (onBuffer) onBuffer(buffer, began);
                },
                [this](pa_stream_state_t state) {
                    // Killed (its output unplugged) or failed: look for the output to follow. One
                    // that never ran waits for the next change of outputs instead of retrying at once.
                    // A server that went away is the connection's to mend.
                    if (state == PA_STREAM_READY) {
                        streamRan = true;
                        setTrouble({});
                    }
                    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && streamRan && connection->alive())
                        followSoon();
                },
                // Never meant to happen (the stream may not move), but a monitor stream moved
                // anywhere else could be recording the microphone.
                [this] { followSoon(); }};
    }

    // follow(), but not from inside the stream's own callback, which must not free the stream.
    void followSoon() {
        if (!running) return;
        connection->defer([this] { follow(); });
    }

    // The server went away: what came is handed over, and the connection tries again.
    void lost() {
        if (!running) return;
        pending.cancel();
        dropStream();
        setTrouble(captureError(serverAway).what());
    }

    // A server answers again: follow its default output.
    void back() {
        if (!running) return;
        connection->subscribeAsync(
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK), &Impl::onEvent,
            this);
        follow();
    }

    // On the loop's thread: drops the stream and connects to the monitor of whatever is the
    // default output now, without waiting (nothing may block the loop's thread). With no output
    // the tap stays without a stream until the outputs change again.
    void follow() {
        if (!running) return;
        dropStream();
        pending.cancel();
        pending = pa_context_get_server_info(
            connection->context(),
            [](pa_context* c, const pa_server_info* info, void* self) {
                auto* impl = static_cast<Impl*>(self);
                impl->pending.finish();
                if (!impl->running || impl->stream || !info || !info->default_sink_name) return;
                impl->pending = pa_context_get_sink_info_by_name(
                    c, info->default_sink_name,
                    [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                        auto* i = static_cast<Impl*>(data);
                        if (eol) {
                            i->pending.finish();
                            return;
                        }
                        if (i->running && !i->stream && sink && sink->name && sink->monitor_source_name)
                            i->connect(sink->name, sink->index, sink->monitor_source_name, false);
                    },
                    impl);
            },
            this);
    }

    // Under the lock. Throws MediaError when waiting and the stream does not run; otherwise a
    // stream that cannot be made leaves the tap waiting for the next change of outputs.
    void connect(const std::string& sinkName, std::uint32_t index, const std::string& monitor, bool wait) {
        streamRan = false;
        try {
            stream = std::make_unique<PulseRecordStream>(*connection, "This computer's sound", monitor, format(),
                                                         PA_STREAM_DONT_MOVE, callbacks(), wait, fragment);
            if (end) stream->endAt(*end);
        } catch (const MediaError&) {
            if (wait) throw;
            return;
        }
        if (wait) streamRan = true;
        sink = sinkName;
        sinkIndex = index;
        ++connections;
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->running) return;
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if ((kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == impl->sinkIndex) ||
                (kind == PA_SUBSCRIPTION_EVENT_NEW && !impl->pending &&
                 (!impl->stream || !PA_STREAM_IS_GOOD(impl->stream->state()))))
                impl->follow();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* i = static_cast<Impl*>(data);
                        const std::string now = info && info->default_sink_name ? info->default_sink_name : "";
                        if (i->running && now != i->sink) i->follow();
                    },
                    impl))
                pa_operation_unref(op);
        }
    }

    // Under the lock, on the caller's thread.
    void begin(BufferFn fn) {
        connection->subscribe(static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                              &Impl::onEvent, this);
        const std::string name = connection->serverInfo().defaultSink;
        if (name.empty()) throw NoSoundOutput();
        const auto info = connection->sinkInfo(name);
        if (!info || info->monitorSource.empty()) throw NoSoundOutput();
        onBuffer = std::move(fn);
        connections = 0;
        connect(name, info->index, info->monitorSource, true);
        running = true;
        connection->keepAlive([this] { lost(); }, [this] { back(); });
    }
};

MonitorTap::MonitorTap() : impl_(std::make_unique<Impl>()) {}

MonitorTap::~MonitorTap() = default;

void MonitorTap::start(BufferFn onBuffer) {
    stop();
    try {
        impl_->connection = std::make_unique<PulseConnection>("Quillora");
        PulseConnection::Lock lock(*impl_->connection);
        impl_->begin(std::move(onBuffer));
        return;
    } catch (const NoSoundOutput&) {
        impl_->stop();
        throw;
    } catch (const MediaError& e) {
        impl_->stop();
        throw captureError(e.reason());
    }
}

void MonitorTap::stop() { impl_->stop(); }

std::string MonitorTap::sinkName() const {
    if (!impl_->connection) return {};
    PulseConnection::Lock lock(*impl_->connection);
    return impl_->sink;
}

std::string MonitorTap::trouble() const {
    std::lock_guard guard(impl_->troubleLock);
    return impl_->trouble;
}

void MonitorTap::setFragment(std::chrono::milliseconds fragment) {
    if (!impl_->connection) {
        impl_->fragment = fragment;
        return;
    }
    PulseConnection::Lock lock(*impl_->connection);
    impl_->fragment = fragment;
    if (impl_->stream) impl_->stream->setFragment(fragment);
}

void MonitorTap::endAt(Clock::time_point end) {
    if (!impl_->connection) return;
    PulseConnection::Lock lock(*impl_->connection);
    impl_->end = end;
    if (impl_->stream) impl_->stream->endAt(end);
}

int MonitorTap::connections() const {
    if (!impl_->connection) return 0;
    PulseConnection::Lock lock(*impl_->connection);
    return impl_->connections;
}

}  // namespace quillora::audio
