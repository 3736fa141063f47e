#include "platform/monitor_tap.h"

#include <algorithm>
#include <optional>

#include <pulse/pulseaudio.h>

#include "platform/loop_timer.h"
#include "platform/pending_operation.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_record_stream.h"
#include "platform/stream_handover.h"
#include "platform/stream_switch.h"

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
    // The stream on the output being switched to; the current one records until it delivers.
    std::unique_ptr<PulseRecordStream> next;
    std::string nextSink;
    std::uint32_t nextSinkIndex = PA_INVALID_INDEX;
    StreamHandover handover;
    LoopTimer handoverTimer;
    // Which stream a buffer or a change of state comes from: a number per stream made.
    int currentId = 0;
    int nextId = 0;
    int streamsMade = 0;
    bool takeOverDue = false;  // a takeOver() is deferred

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
            settle();
            dropStream();
            onBuffer = nullptr;
            end.reset();
        }
        connection.reset();  // joins the loop's thread
        setTrouble({});
    }

    // Hands over what the stream has delivered, then lets it go (and any stream being switched
    // to).
    void dropStream() {
        dropNext();
        if (stream) stream->drain();
        handover.reset();
        stream.reset();
        currentId = 0;
        sink.clear();
        sinkIndex = PA_INVALID_INDEX;
    }

    // The stream on the output being switched to is given up; the current one goes on.
    void dropNext() {
        takeOverDue = false;
        handoverTimer.cancel();
        handover.abandon();
        next.reset();
        nextSink.clear();
        nextSinkIndex = PA_INVALID_INDEX;
        nextId = 0;
    }

    // A stop: a new stream that already delivered takes over first, so its sound is kept.
    void settle() {
        if (next && next->running() && handover.cutSet())
            takeOver(true);
        else
            dropNext();
    }

    void out(const PcmBuffer& buffer, Clock::time_point began) {
        if (onBuffer) onBuffer(buffer, began);
    }

    // A buffer of stream `id`: the current stream's goes out (up to the cut while another takes
    // over), the next one's waits for the handover.
    void deliver(int id, const PcmBuffer& buffer, Clock::time_point began) {
        stream_switch::deliver(*this, id, buffer, began);
    }

    // On the loop's thread: the new stream delivered and the old one reached the cut, or either
    // took too long, or the old one ended. What the old one still holds is handed over first,
    // then the new one's sound from the cut on. `settling`: for a stop.
    void takeOver(bool settling = false) {
        takeOverDue = false;
        if (!next || !next->running() || !(settling || running)) return;
        stream_switch::changeStreams(*this);
        sink = nextSink;
        sinkIndex = nextSinkIndex;
        nextSink.clear();
        nextSinkIndex = PA_INVALID_INDEX;
        streamRan = true;
        ++connections;
        setTrouble({});
        handover.takeOver([this](const PcmBuffer& b, Clock::time_point t) { out(b, t); });
    }

    // For stream `id`, current or next.
    PulseRecordStream::Callbacks callbacks(int id) {
        return {[this, id](const PcmBuffer& buffer, Clock::time_point began) { deliver(id, buffer, began); },
                [this, id](pa_stream_state_t state) {
                    if (id == nextId && next) {
                        nextState(id, state);
                        return;
                    }
                    if (id != currentId) return;
                    // Killed (its output unplugged) or failed: the new output takes over, or the
                    // output to follow is looked for. One that never ran waits for the next change
                    // of outputs instead of retrying at once. A server that went away is the
                    // connection's to mend.
                    if (state == PA_STREAM_READY) {
                        streamRan = true;
                        setTrouble({});
                    }
                    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && streamRan && connection->alive()) {
                        if (next)
                            connection->defer([this] { takeOver(); });
                        else
                            followSoon();
                    }
                },
                // Never meant to happen (the stream may not move), but a monitor stream moved
                // anywhere else could be recording the microphone.
                [this] { followSoon(); }};
    }

    // The stream being switched to runs: the old one records until it delivers (bounded), or it
    // takes over at once when the old one records nothing. One that failed is given up: the
    // old one goes on until the outputs change again.
    void nextState(int id, pa_stream_state_t state) {
        if (state == PA_STREAM_READY) {
            stream_switch::nextRuns(*this, id);
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            connection->defer([this, id] {
                if (id == nextId && next && !next->running()) dropNext();
            });
        }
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

    // On the loop's thread: records the monitor of whatever is the default output now, without
    // waiting (nothing may block the loop's thread). A running stream on another output records
    // until the new one delivers. With no output the tap stays without a stream until the
    // outputs change again.
    void follow() {
        if (!running) return;
        if (!(stream && stream->running())) dropStream();
        pending.cancel();
        pending = pa_context_get_server_info(
            connection->context(),
            [](pa_context* c, const pa_server_info* info, void* self) {
                auto* impl = static_cast<Impl*>(self);
                impl->pending.finish();
                if (!impl->running || !info || !info->default_sink_name) return;
                impl->pending = pa_context_get_sink_info_by_name(
                    c, info->default_sink_name,
                    [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                        auto* i = static_cast<Impl*>(data);
                        if (eol) {
                            i->pending.finish();
                            return;
                        }
                        if (!i->running || !sink || !sink->name || !sink->monitor_source_name) return;
                        if (i->stream && i->stream->running() && sink->index == i->sinkIndex) {
                            i->dropNext();  // back on the output recorded now
                        } else if (i->next && sink->index == i->nextSinkIndex) {
                            // already on its way
                        } else if (i->stream && i->stream->running()) {
                            i->openNext(sink->name, sink->index, sink->monitor_source_name);
                        } else {
                            i->dropStream();
                            i->connect(sink->name, sink->index, sink->monitor_source_name, false);
                        }
                    },
                    impl);
            },
            this);
    }

    // Under the lock. Throws MediaError when waiting and the stream does not run; otherwise a
    // stream that cannot be made leaves the tap waiting for the next change of outputs.
    void connect(const std::string& sinkName, std::uint32_t index, const std::string& monitor, bool wait) {
        streamRan = false;
        currentId = ++streamsMade;
        try {
            stream = std::make_unique<PulseRecordStream>(*connection, "This computer's sound", monitor, format(),
                                                         PA_STREAM_DONT_MOVE, callbacks(currentId), wait, fragment);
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

    // On the loop's thread: a stream on the monitor of `sinkName` that replaces the current one
    // once it delivers. One that cannot be made leaves the current one recording.
    void openNext(const std::string& sinkName, std::uint32_t index, const std::string& monitor) {
        dropNext();
        nextId = ++streamsMade;
        try {
            next = std::make_unique<PulseRecordStream>(*connection, "This computer's sound", monitor, format(),
                                                       PA_STREAM_DONT_MOVE, callbacks(nextId), false, fragment);
            if (end) next->endAt(*end);
        } catch (const MediaError&) {
            dropNext();
            return;
        }
        nextSink = sinkName;
        nextSinkIndex = index;
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->running) return;
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if ((kind == PA_SUBSCRIPTION_EVENT_REMOVE && (index == impl->sinkIndex || index == impl->nextSinkIndex)) ||
                (kind == PA_SUBSCRIPTION_EVENT_NEW && !impl->pending &&
                 (!impl->stream || !PA_STREAM_IS_GOOD(impl->stream->state()))))
                impl->follow();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* i = static_cast<Impl*>(data);
                        const std::string now = info && info->default_sink_name ? info->default_sink_name : "";
                        if (i->running && now != (i->next ? i->nextSink : i->sink)) i->follow();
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
    for (auto* s : {impl_->stream.get(), impl_->next.get()})
        if (s) s->setFragment(fragment);
}

void MonitorTap::endAt(Clock::time_point end) {
    if (!impl_->connection) return;
    PulseConnection::Lock lock(*impl_->connection);
    impl_->end = end;
    for (auto* s : {impl_->stream.get(), impl_->next.get()})
        if (s) s->endAt(end);
}

int MonitorTap::connections() const {
    if (!impl_->connection) return 0;
    PulseConnection::Lock lock(*impl_->connection);
    return impl_->connections;
}

}  // namespace quillora::audio
