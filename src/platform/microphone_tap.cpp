#include "platform/microphone_tap.h"

#include <algorithm>
#include <mutex>

#include <pulse/pulseaudio.h>

#include "platform/loop_timer.h"
#include "platform/media_error.h"
#include "platform/pending_operation.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_record_stream.h"
#include "platform/source_hold.h"
#include "platform/stream_handover.h"
#include "platform/stream_switch.h"

namespace quillora::audio {
namespace {

MediaError soundError(const std::string& reason) {
    return MediaError("The microphone could not be used (" + reason + ").", reason);
}

constexpr const char* serverAway = "the sound server is not answering";

}  // namespace

// Everything below the connection is read and written under its loop lock: by the public calls
// and by the callbacks on the loop's thread.
struct MicrophoneTap::Impl {
    std::unique_ptr<PulseConnection> connection;
    // While the sound gathers in `connection`, a second connection that hears the server's
    // changes at once and wakes the first (see watch()).
    std::unique_ptr<PulseConnection> watcher;
    std::unique_ptr<PulseRecordStream> stream;
    // Keeps the microphone being recorded delivering in small steps while the server has our
    // stream elsewhere for a moment (see moved()).
    std::unique_ptr<SourceHold> hold;
    // The stream on the microphone being switched to; the old one records until it delivers.
    std::unique_ptr<PulseRecordStream> next;
    std::string nextSource;
    StreamHandover handover;
    LoopTimer handoverTimer;
    // Which stream a buffer or a change of state comes from: a number per stream made.
    int currentId = 0;
    int nextId = 0;
    int streamsMade = 0;
    bool takeOverDue = false;  // a takeOver() is deferred
    // The current stream was moved onto a new default microphone and is being moved back to
    // the one it came from (see moved()).
    bool movingBack = false;
    bool checkingMove = false;  // the lookups of moved() are under way
    std::uint32_t movedFrom = PA_INVALID_INDEX;
    std::string movedTo;
    BufferFn onBuffer;
    ChangeFn onChange;
    std::string source;          // the default source when last queried (a microphone)
    std::string defaultAtStart;  // the default source the stream was started on
    std::uint32_t sourceIndex = PA_INVALID_INDEX;
    std::optional<AudioFormat> format;
    bool running = false;  // started and not stopped: changes are followed
    bool paused = false;
    bool streamRan = false;           // the current stream reached the running state
    PendingOperation pending;  // the lookup of the microphone to follow
    bool lookupFound = false;         // that lookup named a source
    mutable std::mutex troubleLock;   // guards `trouble` alone, so it can be read without the loop
    std::string trouble;
    std::chrono::milliseconds fragment = PulseRecordStream::defaultFragment;
    std::optional<Clock::time_point> end;
    std::chrono::milliseconds wake{0};  // see setDeliveryInterval

    ~Impl() { disconnect(); }

    // Sound for the track: once nothing is being followed, the loop may let sound gather again.
    void out(const PcmBuffer& buffer, Clock::time_point began) {
        if (connection->hurried() && !pending && !next && !checkingMove && !movingBack) connection->hurry(false);
        if (onBuffer) onBuffer(buffer, began);
    }

    // A buffer of stream `id`: the current stream's goes out (up to the cut while another takes
    // over), the next one's waits for the handover.
    void deliver(int id, const PcmBuffer& buffer, Clock::time_point began) {
        stream_switch::deliver(*this, id, buffer, began);
    }

    // The stream on the microphone being switched to is given up; the current one goes on.
    void dropNext() {
        takeOverDue = false;
        handoverTimer.cancel();
        handover.abandon();
        next.reset();
        nextSource.clear();
        nextId = 0;
    }

    // A stop or a pause: a new stream that already delivered takes over first, so its sound is
    // kept; one that has not is given up.
    void settle() {
        if (next && next->running() && handover.cutSet())
            takeOver(true);
        else
            dropNext();
    }

    void setTrouble(std::string text) {
        std::lock_guard guard(troubleLock);
        trouble = std::move(text);
    }

    void disconnect() {
        watcher.reset();  // its callback wakes `connection`
        if (!connection) return;
        {
            PulseConnection::Lock lock(*connection);
            dropStream();
        }
        connection.reset();  // joins the loop's thread
    }

    // Under the lock.
    void dropStream() {
        pending.cancel();
        dropNext();
        handover.reset();
        stream.reset();
        hold.reset();
        currentId = 0;
        movingBack = false;
        checkingMove = false;
        running = false;
        paused = false;
        end.reset();
        setTrouble({});
    }

    static constexpr auto events =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);

    void connect() {
        try {
            connection = std::make_unique<PulseConnection>("Quillora");
            connection->setWakeInterval(wake);
            PulseConnection::Lock lock(*connection);
            connection->subscribe(events, &Impl::onEvent, this);
            connection->keepAlive([this] { lost(); }, [this] { back(); });
        } catch (const MediaError& e) {
            connection.reset();
            throw soundError(e.reason());
        }
        watch();
    }

    // While the sound gathers in the connection (setDeliveryInterval), the server's message that
    // it moved our stream to a new default microphone would wait there up to an interval, and
    // the microphone it left would go unrecorded that long. A connection of its own, which
    // carries nothing else, hears of the change at once and wakes the first one. Not on the
    // loop's thread.
    void watch() {
        if (wake.count() == 0 || !connection) {
            watcher.reset();
            return;
        }
        if (watcher) return;
        try {
            watcher = std::make_unique<PulseConnection>("Quillora");
            PulseConnection::Lock lock(*watcher);
            watcher->subscribe(PA_SUBSCRIPTION_MASK_SERVER, &Impl::onWatched, this);
            watcher->keepAlive([] {}, [this] { watcher->subscribeAsync(PA_SUBSCRIPTION_MASK_SERVER, &Impl::onWatched, this); });
        } catch (const MediaError&) {
            watcher.reset();  // the changes are then followed as the sound gathers
        }
    }

    // On the watcher's thread: the server's defaults changed.
    static void onWatched(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        static_cast<Impl*>(self)->connection->hurry(true);
    }

    // The fragment asked of the server. What it holds for a stream when it moves it to a new
    // default microphone is lost (up to a fragment); while the sound gathers in the connection
    // anyway, that sets the wake-ups, so the server may send it in small steps.
    std::chrono::milliseconds streamFragment() const {
        return wake.count() > 0 ? std::min(fragment, PulseRecordStream::defaultFragment) : fragment;
    }

    // What a stream on the microphone asks for: its rate, one channel. The track is mono, and the
    // server mixing the channels down (their mean, as for any mono reader) means half the sound
    // or less crosses into the process each wake-up, and none of it is converted here when the
    // microphone runs at the track's rate.
    AudioFormat streamFormat() const {
        AudioFormat mono = *format;
        mono.channels = 1;
        return mono;
    }

    // Under the lock: the fragment of every stream.
    void applyFragment() {
        for (auto* s : {stream.get(), next.get()})
            if (s) s->setFragment(streamFragment());
        if (hold) hold->setFragment(streamFragment());
    }

    // Under the lock: the microphone now recorded is held (see SourceHold), and no other.
    void holdOn(const std::string& name) {
        if (!stream || name.empty() || (hold && hold->source() == name)) return;
        hold.reset();
        hold = std::make_unique<SourceHold>(*connection, name, stream->format(), streamFragment());
    }

    // The connection mends itself once a server answers again; until then there is no
    // microphone to ask about.
    void ensureConnected() {
        if (!connection) connect();
        PulseConnection::Lock lock(*connection);
        if (!connection->alive()) throw soundError(serverAway);
    }

    // On the loop's thread: the server went away. A recording keeps its callbacks and waits.
    void lost() {
        pending.cancel();
        dropNext();
        handover.reset();
        stream.reset();
        hold.reset();
        currentId = 0;
        movingBack = false;
        checkingMove = false;
        if (running && !paused) setTrouble(soundError(serverAway).what());
    }

    // On the loop's thread: a server answers again. A recording goes on from its default
    // microphone.
    void back() {
        connection->subscribeAsync(events, &Impl::onEvent, this);
        follow();
    }

    bool following() const { return running && !paused && connection->alive(); }

    // On the loop's thread, without waiting (nothing may block it): goes on recording from the
    // default source. A stream already on it stays; otherwise a stream on the new microphone is
    // opened and takes over once it delivers, the old one recording until then, so a switch loses
    // next to nothing. A default that is no microphone (none, or the monitor of an output) is a
    // change: the recorder decides.
    void follow() {
        if (!following()) return;
        connection->hurry(true);  // each step below waits for an answer
        pending.cancel();
        pending = pa_context_get_server_info(
            connection->context(),
            [](pa_context* c, const pa_server_info* info, void* self) {
                auto* impl = static_cast<Impl*>(self);
                impl->pending.finish();
                if (!impl->following()) return;
                const char* name = info ? info->default_source_name : nullptr;
                if (!name) {
                    impl->changed();
                    return;
                }
                impl->lookupFound = false;
                impl->pending = pa_context_get_source_info_by_name(
                    c, name,
                    [](pa_context*, const pa_source_info* info, int eol, void* data) {
                        auto* i = static_cast<Impl*>(data);
                        if (eol) {
                            i->pending.finish();
                            if (!i->lookupFound && i->following()) i->changed();  // no such source after all
                            return;
                        }
                        i->lookupFound = true;
                        if (!i->following() || !info || !info->name) return;
                        if (info->monitor_of_sink != PA_INVALID_INDEX) {
                            i->changed();
                            return;
                        }
                        if (i->stream && i->stream->running() && !i->movingBack &&
                            i->stream->deviceIndex() == info->index) {
                            // Already there (the server moves streams that follow the default).
                            i->dropNext();
                            i->defaultAtStart = i->source = info->name;
                            i->sourceIndex = info->index;
                            i->holdOn(i->source);
                            return;
                        }
                        if (i->next && i->nextSource == info->name) return;  // on its way
                        i->source = info->name;
                        i->format = AudioFormat{SampleKind::float32, static_cast<double>(info->sample_spec.rate),
                                                static_cast<int>(info->sample_spec.channels), false};
                        i->openNext();
                    },
                    impl);
            },
            this);
    }

    // follow(), but not from inside a stream's own callback, which must not free that stream.
    void followSoon() {
        if (following()) connection->defer([this] { follow(); });
    }

    // On the loop's thread: a stream on `source` that replaces the current one once it delivers
    // (or at once when the current one records nothing).
    void openNext() {
        dropNext();
        nextId = ++streamsMade;
        try {
            next = std::make_unique<PulseRecordStream>(*connection, "Microphone", source, streamFormat(), PA_STREAM_NOFLAGS,
                                                       callbacks(nextId), false, streamFragment());
            nextSource = source;
            if (end) next->endAt(*end);
        } catch (const MediaError&) {
            dropNext();
            changed();
        }
    }

    // On the loop's thread: the new stream delivered and the old one reached the cut, or either
    // took too long, or the old one ended. What the old one still holds is handed over first,
    // then the new one's sound from the cut on. `settling`: for a stop or a pause.
    void takeOver(bool settling = false) {
        takeOverDue = false;
        if (!next || !next->running() || !(settling || following())) return;
        stream_switch::changeStreams(*this);
        movingBack = false;
        source = nextSource;
        nextSource.clear();
        handover.takeOver([this](const PcmBuffer& b, Clock::time_point t) { out(b, t); });
        streamRan = true;
        defaultAtStart = source;
        sourceIndex = stream->deviceIndex();
        holdOn(source);
        setTrouble({});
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
                    if (state == PA_STREAM_READY) {
                        streamRan = true;
                        setTrouble({});
                    }
                    // Killed or failed after it ran: the new microphone takes over, or the default
                    // is followed again; one that never ran is a change. A server that went away is
                    // the connection's to mend.
                    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && connection->alive()) {
                        if (next)
                            connection->defer([this] { takeOver(); });
                        else if (streamRan)
                            followSoon();
                        else
                            changed();
                    }
                },
                [this, id] { moved(id); }};
    }

    // The stream being switched to runs: the old one records until it delivers (bounded), or it
    // takes over at once when the old one records nothing. One that failed before it ran is a
    // change.
    void nextState(int id, pa_stream_state_t state) {
        if (state == PA_STREAM_READY) {
            stream_switch::nextRuns(*this, id);
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            connection->defer([this, id] {
                if (id != nextId || !next || next->running()) return;
                dropNext();
                if (following()) changed();
            });
        }
    }

    // Under the lock: a stream on `source` in `format`, waiting until it runs. Throws MediaError.
    void openStream() {
        streamRan = false;
        currentId = ++streamsMade;
        stream = std::make_unique<PulseRecordStream>(*connection, "Microphone", source, streamFormat(), PA_STREAM_NOFLAGS,
                                                     callbacks(currentId), true, streamFragment());
        if (end) stream->endAt(*end);
        streamRan = true;
        defaultAtStart = source;
        sourceIndex = stream->deviceIndex();
        holdOn(source);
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

    // The server moved the current stream: to another microphone (the user's choice, or the
    // server's when the microphone went away) it stays; onto a monitor it goes back to the
    // default. Moved onto a new default microphone (the server moves streams along), it goes back
    // to the one it came from and records there until a stream on the new one delivers: a
    // microphone that was idle can take seconds to deliver its first sound.
    void moved(int id) {
        if (!running || !stream || id != currentId) return;
        const std::uint32_t from = sourceIndex;
        sourceIndex = stream->deviceIndex();
        if (movingBack) {
            movingBack = false;  // back where it came from, until the new one takes over
            return;
        }
        source = stream->deviceName();
        movedFrom = from;
        // The microphone left has no listener but the hold until the stream is back: each
        // answer below is waited for at once.
        checkingMove = true;
        connection->hurry(true);
        if (pa_operation* op = pa_context_get_server_info(
                connection->context(),
                [](pa_context*, const pa_server_info* info, void* self) {
                    static_cast<Impl*>(self)->movedTo = info && info->default_source_name ? info->default_source_name : "";
                },
                this))
            pa_operation_unref(op);
        if (pa_operation* op = pa_context_get_source_info_by_index(
                connection->context(), sourceIndex,
                [](pa_context*, const pa_source_info* info, int eol, void* self) {
                    auto* impl = static_cast<Impl*>(self);
                    if (eol) {
                        impl->checkingMove = false;
                        return;
                    }
                    if (!info || info->index != impl->sourceIndex || !impl->following()) return;
                    if (info->monitor_of_sink != PA_INVALID_INDEX) {
                        impl->follow();
                    } else if (info->name && impl->movedTo == info->name && impl->movedFrom != PA_INVALID_INDEX &&
                               impl->movedFrom != info->index) {
                        impl->goBack(*info);
                    } else if (info->name) {
                        impl->holdOn(info->name);  // the move stands: that microphone is the one recorded now
                    }
                },
                this))
            pa_operation_unref(op);
    }

    // The current stream goes back to the microphone it was moved from, and a stream on the new
    // default one (`info`) takes over once it delivers. Where the old one is gone, the stream
    // stays where the server put it.
    void goBack(const pa_source_info& info) {
        movingBack = true;
        pa_operation* op = pa_context_move_source_output_by_index(
            connection->context(), stream->index(), movedFrom,
            [](pa_context*, int success, void* self) {
                auto* impl = static_cast<Impl*>(self);
                if (success) return;
                impl->movingBack = false;
                if (impl->next && impl->stream && impl->nextSource == impl->stream->deviceName()) impl->dropNext();
            },
            this);
        if (!op) {
            movingBack = false;
            return;
        }
        pa_operation_unref(op);
        source = info.name;
        format = AudioFormat{SampleKind::float32, static_cast<double>(info.sample_spec.rate),
                             static_cast<int>(info.sample_spec.channels), false};
        openNext();
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->running) return;
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == impl->sourceIndex) {
            impl->follow();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* i = static_cast<Impl*>(data);
                        const std::string now = info && info->default_source_name ? info->default_source_name : "";
                        if (now != i->defaultAtStart) i->follow();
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
        // Resuming: the stream may have ended while it was held (source removed).
        if (!impl.stream->running() || (impl.paused && !impl.stream->cork(false))) {
            impl.dropStream();
            throw soundError("the microphone stream ended");
        }
        impl.onBuffer = std::move(onBuffer);
        impl.onChange = std::move(onChange);
        impl.paused = false;
        impl.follow();  // the default may have changed meanwhile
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
    try {
        impl.openStream();
    } catch (const MediaError& e) {
        impl.onBuffer = nullptr;
        impl.onChange = nullptr;
        throw soundError(e.reason());
    }
    impl.running = true;
    impl.paused = false;
}

void MicrophoneTap::pause() {
    if (!impl_->connection) return;
    PulseConnection::Lock lock(*impl_->connection);
    if (!impl_->running || impl_->paused) return;
    impl_->pending.cancel();
    impl_->settle();
    if (impl_->stream) {
        impl_->stream->drain();
        impl_->stream->cork(true);  // a stream that ended meanwhile fails the next start()
    }
    impl_->paused = true;
    impl_->setTrouble({});
}

void MicrophoneTap::stop() {
    if (!impl_->connection) return;
    PulseConnection::Lock lock(*impl_->connection);
    if (impl_->stream && !impl_->paused) {
        impl_->settle();
        impl_->stream->drain();
    }
    impl_->dropStream();
    impl_->onBuffer = nullptr;
    impl_->onChange = nullptr;
}

void MicrophoneTap::setFragment(std::chrono::milliseconds fragment) {
    if (!impl_->connection) {
        impl_->fragment = fragment;
        return;
    }
    PulseConnection::Lock lock(*impl_->connection);
    impl_->fragment = fragment;
    impl_->applyFragment();
}

void MicrophoneTap::endAt(Clock::time_point end) {
    if (!impl_->connection) return;
    PulseConnection::Lock lock(*impl_->connection);
    impl_->end = end;
    for (auto* s : {impl_->stream.get(), impl_->next.get()})
        if (s) s->endAt(end);
}

std::string MicrophoneTap::trouble() const {
    std::lock_guard guard(impl_->troubleLock);
    return impl_->trouble;
}

void MicrophoneTap::setDeliveryInterval(std::chrono::milliseconds interval) {
    if (impl_->connection) {
        PulseConnection::Lock lock(*impl_->connection);
        impl_->wake = interval;
        impl_->connection->setWakeInterval(interval);
        impl_->applyFragment();
    } else {
        impl_->wake = interval;
    }
    impl_->watch();
}

}  // namespace quillora::audio
