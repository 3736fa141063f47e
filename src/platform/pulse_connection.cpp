/*
 * Runs a PulseAudio main loop on its own thread and lets other threads use it under one recursive
 * lock. The loop's thread holds that lock whenever it runs callbacks and gives it up only inside
 * waitForEvents. A caller takes the lock, starts an operation and sleeps in waitUntil, which
 * releases the lock until a callback calls signal(). An eventfd cuts short the pauses that gather
 * the server's messages. Once keepAlive has set handlers, a failed context leads through lost()
 * and retry() to a timer that replaces it, over and over until one becomes ready.
 */
#include "platform/pulse_connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/media_error.h"

namespace quillora::audio {
namespace {

MediaError failure(const std::string& reason) { return MediaError(reason, reason); }

}  // namespace

PulseConnection::PulseConnection(const std::string& clientName, std::chrono::milliseconds timeout)
    : clientName_(clientName) {
    // This comes before any pa_ call, since those go through the library opened here. Nothing else
    // exists yet, so a failure needs no cleanup.
    try {
        pulseLibrary.load();
    } catch (const LibraryUnavailable& e) {
        throw failure(std::string("the sound library could not be loaded (") + e.what() + ")");
    }
    loop_ = pa_mainloop_new();
    if (!loop_) throw failure("out of memory");
    // Non-blocking, so reading it with no nudge pending returns at once. If it cannot be created,
    // nudge() does nothing and poll ignores the negative descriptor, so a hold simply runs its
    // full length.
    nudge_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pa_mainloop_set_poll_func(loop_, &PulseConnection::waitForEvents, this);
    try {
        // The thread takes the lock before it runs the loop, so every callback runs with it held.
        // The poll function has to be in place by now, or the loop would sleep with the lock held
        // and shut out all callers.
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "sound-server");
            std::unique_lock lock(mutex_);
            int ignored = 0;
            pa_mainloop_run(loop_, &ignored);  // waitForEvents lets go of the lock while it waits
        });
    } catch (const std::system_error&) {
        // The destructor does not run for a constructor that throws, and no thread exists to join,
        // so the loop and the eventfd are released by hand.
        pa_mainloop_free(loop_);
        loop_ = nullptr;
        if (nudge_ >= 0) ::close(nudge_);
        nudge_ = -1;
        throw failure("the sound server's thread did not start");
    }
    try {
        Lock lock(*this);
        ctx_ = pa_context_new(pa_mainloop_get_api(loop_), clientName.c_str());
        if (!ctx_) throw failure("out of memory");
        // Installed before connecting, so that each change of state wakes the wait below.
        watchState();
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) throw failure(lastError());
        bool failed = false;
        // The wait ends on failure as well as on readiness; `failed` then tells a refusal,
        // reported with the server's error, from a mere timeout.
        const bool ready = waitUntil(
            [&] {
                const pa_context_state_t state = pa_context_get_state(ctx_);
                failed = !PA_CONTEXT_IS_GOOD(state);
                return state == PA_CONTEXT_READY || failed;
            },
            timeout);
        if (failed) throw failure(lastError());
        if (!ready) throw failure("the sound server did not answer in time");
    } catch (...) {
        // The thread is already running, and destroying a joinable std::thread would end the
        // program. The lock taken in the try block has been released by now, which the join in
        // teardown() needs.
        teardown();
        throw;
    }
}

PulseConnection::~PulseConnection() { teardown(); }

void PulseConnection::teardown() {
    // A null loop means there is nothing left to stop, so a second call does nothing.
    if (!loop_) return;
    {
        Lock lock(*this);
        // With both handlers empty, retry() schedules nothing more.
        onLost_ = nullptr;
        onReady_ = nullptr;
        if (retryTimer_) {
            pa_mainloop_get_api(loop_)->time_free(retryTimer_);
            retryTimer_ = nullptr;
        }
        if (ctx_) {
            // The callbacks go first, because disconnecting changes the context's state and would
            // otherwise call back into an object being taken down.
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
        // Quitting only marks the loop to end; the nudge cuts short a hold, during which the loop
        // watches nothing but the eventfd.
        pa_mainloop_quit(loop_, 0);
        nudge();
    }
    // Joined outside the lock: the loop must take it once more to leave waitForEvents. The loop is
    // freed only afterwards, when no thread runs it; that also destroys deferred jobs that never
    // ran.
    if (thread_.joinable()) thread_.join();
    pa_mainloop_free(loop_);
    loop_ = nullptr;
    if (nudge_ >= 0) ::close(nudge_);
    nudge_ = -1;
}

void PulseConnection::setWakeInterval(std::chrono::milliseconds interval) {
    wakeInterval_.store(static_cast<int>(std::max<std::int64_t>(0, interval.count())));
    nudge();  // a long hold under way ends by the new interval
}

void PulseConnection::hurry(bool hurried) {
    // Only the change from unhurried to hurried nudges. Repeating the same value, or turning it
    // off, has no hold to end.
    if (hurried_.exchange(hurried) != hurried && hurried) nudge();
}

void PulseConnection::nudge() const {
    if (nudge_ < 0) return;
    const std::uint64_t one = 1;
    // The eventfd adds writes up, so several nudges before the loop reads them count as one.
    [[maybe_unused]] const auto written = ::write(nudge_, &one, sizeof one);
}

// The loop's wait, entered with the lock held (once) and left with it held again. With an
// interval set, it first holds still until that long after the last wake-up, so the server's
// messages gather meanwhile; a caller that waits for an answer or a nudge ends the hold. A timer
// that falls due meanwhile waits for the hold's end too: the library's own (a stream's timing
// updates, every second and a half) would otherwise wake the loop between two fragments, and
// its answer then once more.
int PulseConnection::waitForEvents(struct pollfd* fds, unsigned long count, int timeout, void* data) {
    using Clock = std::chrono::steady_clock;
    auto* self = static_cast<PulseConnection*>(data);
    // This releases a single level of the recursive lock, which is why the loop's thread may hold
    // it only once here.
    self->mutex_.unlock();
    const std::chrono::milliseconds interval(self->wakeInterval_.load());
    if (interval.count() > 0) {
        // A nudge given while the loop was not holding has done its part: what it announced is
        // read below.
        std::uint64_t stale = 0;
        // Drained before the flags are tested below. waitUntil and hurry set their flag before
        // they nudge, so a nudge swallowed here has its flag already visible, and one that comes
        // later ends the hold's poll.
        [[maybe_unused]] const auto cleared = ::read(self->nudge_, &stale, sizeof stale);
    }
    // A timeout of zero means the loop already has work to do, so it is never held back.
    if (interval.count() > 0 && timeout != 0 && self->waiting_.load() == 0 && !self->hurried_.load()) {
        const auto start = Clock::now();
        const auto due = self->lastWake_ + interval;
        if (due > start) {
            // Rounded up because poll takes whole milliseconds: 69.3 ms left becomes 70, so the
            // hold does not end just short of its due time.
            const auto hold = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - start).count());
            pollfd nudged{self->nudge_, POLLIN, 0};
            if (::poll(&nudged, 1, hold) > 0) {
                std::uint64_t value = 0;
                [[maybe_unused]] const auto got = ::read(self->nudge_, &value, sizeof value);
            }
            // The time held counts against the loop's own timeout; a negative one means no limit
            // and stays as it is. With an interval of 100 ms and the last wake-up 30 ms ago, the
            // hold is 70 ms: a timeout of 200 leaves 130, while one of 50 becomes 0 and its timer
            // runs about 20 ms late.
            if (timeout > 0) {
                const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                timeout = static_cast<int>(std::max<std::int64_t>(0, timeout - held));
            }
        }
    }
    const int result = ::poll(fds, count, timeout);
    // Taken after the poll, so the next hold is measured from when the loop really woke.
    self->lastWake_ = Clock::now();
    self->wakeUps_.fetch_add(1, std::memory_order_relaxed);
    self->mutex_.lock();
    return result;
}

bool PulseConnection::alive() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

std::string PulseConnection::lastError() const {
    // There may be no context, for instance when a retry could not create one.
    return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "no connection to the sound server";
}

// The caller must hold the lock exactly once, since the wait releases one level only, and must not
// be on the loop's thread, which would then wait for itself.
bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    // The answer is waited for: the loop holds nothing back meanwhile.
    ++waiting_;
    nudge();
    struct Deadline {
        PulseConnection* self;
        bool passed = false;
    } deadline{this};
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    timeval when{};
    // Converted to microseconds in 64 bits: 4000 ms becomes 4,000,000.
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* d = static_cast<Deadline*>(data);
            d->passed = true;
            d->self->signal();
        },
        &deadline);
    bool met = false;
    for (;;) {
        // Tested before the deadline, so an answer that arrives together with the timeout still
        // counts. The loop also absorbs wake-ups meant for another waiter.
        if (done()) {
            met = true;
            break;
        }
        if (deadline.passed) break;
        woken_.wait(mutex_);
    }
    // The timer points at `deadline` on this stack frame, so it has to be freed before returning.
    api->time_free(event);
    --waiting_;
    return met;
}

bool PulseConnection::wait(pa_operation* op, std::chrono::milliseconds timeout) {
    if (!op) return false;
    // True says only that the operation is no longer running. One cancelled because the context
    // failed counts too, without its callback having run.
    const bool met = waitUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    // After a cancel the callback is not called any more, which matters because callers pass it a
    // pointer to a local variable.
    if (!met) pa_operation_cancel(op);
    pa_operation_unref(op);
    return met;
}

void PulseConnection::watchState() {
    pa_context_set_state_callback(
        ctx_,
        [](pa_context* c, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            // Signalled first and in every case, as the constructor waits on the state before any
            // handlers are set.
            self->signal();
            if (!self->onLost_ && !self->onReady_) return;
            const pa_context_state_t state = pa_context_get_state(c);
            // `down_` tells the three cases apart: the first failure reports the loss, readiness
            // after a loss reports the return, and a further failure while down only schedules
            // another attempt. Each is deferred, so no handler runs inside this context's own
            // callback.
            if (!PA_CONTEXT_IS_GOOD(state) && !self->down_) {
                self->down_ = true;
                self->defer([self] { self->lost(); });
            } else if (state == PA_CONTEXT_READY && self->down_) {
                self->down_ = false;
                self->defer([self] {
                    // Checked again because the context may have failed between the state change
                    // and this deferred run.
                    if (self->onReady_ && self->alive()) self->onReady_();
                });
            } else if (!PA_CONTEXT_IS_GOOD(state)) {
                self->defer([self] { self->retry(); });  // a new context that failed to connect
            }
        },
        this);
}

void PulseConnection::keepAlive(std::function<void()> onLost, std::function<void()> onReady,
                                std::chrono::milliseconds retry) {
    onLost_ = std::move(onLost);
    onReady_ = std::move(onReady);
    retryEvery_ = retry;
    // A context that failed before the handlers were set will not report it again, so the loss is
    // started from here.
    if (ctx_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) && !down_) {
        down_ = true;
        defer([this] { lost(); });
    }
}

void PulseConnection::lost() {
    // The loop stays hurried until someone calls hurry(false).
    hurry(true);  // the new context's steps are answers to wait for
    // `ctx_` still points at the failed context here; it is replaced only when the retry timer
    // fires.
    if (onLost_) onLost_();
    retry();
}

// Schedules the next attempt: the old context goes and a new one connects after the pause.
void PulseConnection::retry() {
    // At most one attempt is pending, so a failure reported both by the connect call and by the
    // state callback leads to one timer. Without handlers nobody wants a new connection.
    if (retryTimer_ || (!onLost_ && !onReady_)) return;
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(retryEvery_.count()) * PA_USEC_PER_MSEC);
    retryTimer_ = api->time_new(
        api, &when,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            a->time_free(e);
            // Cleared before anything below can call retry(), which would otherwise see a pending
            // timer and never schedule another attempt.
            self->retryTimer_ = nullptr;
            if (self->ctx_) {
                pa_context_set_subscribe_callback(self->ctx_, nullptr, nullptr);
                // Silenced before disconnecting, so the old context's end is not taken for a
                // failure of the new one.
                pa_context_set_state_callback(self->ctx_, nullptr, nullptr);
                pa_context_disconnect(self->ctx_);
                pa_context_unref(self->ctx_);
            }
            self->ctx_ = pa_context_new(a, self->clientName_.c_str());
            if (!self->ctx_) {
                self->retry();
                return;
            }
            self->watchState();
            if (pa_context_connect(self->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) self->retry();
        },
        this);
}

void PulseConnection::defer(std::function<void()> fn) {
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    // The job lives on the heap because it runs after this call has returned; the event's destroy
    // callback owns it from then on.
    auto* job = new std::function<void()>(std::move(fn));
    pa_defer_event* e = api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* ev, void* data) {
            (*static_cast<std::function<void()>*>(data))();
            // A defer event fires on every turn of the loop until it is freed, so this makes the
            // job run once.
            a->defer_free(ev);  // the destroy callback frees the job
        },
        job);
    if (!e) {
        delete job;
        return;
    }
    api->defer_set_destroy(e, [](pa_mainloop_api*, pa_defer_event*, void* data) {
        delete static_cast<std::function<void()>*>(data);
    });
}

void PulseConnection::signalContext(pa_context*, int, void* self) { static_cast<PulseConnection*>(self)->signal(); }
void PulseConnection::signalStream(pa_stream*, int, void* self) { static_cast<PulseConnection*>(self)->signal(); }

PulseConnection::ServerInfo PulseConnection::serverInfo() {
    struct Query {
        PulseConnection* self;
        ServerInfo info;
    } query{this, {}};
    const bool answered = wait(pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            // The names are copied here because the server info belongs to the library and lasts
            // only for the callback.
            if (info && info->default_sink_name) q->info.defaultSink = info->default_sink_name;
            if (info && info->default_source_name) q->info.defaultSource = info->default_source_name;
            // The waiter cannot go on until the loop gives up the lock in its next wait, and by
            // then the operation is marked as done.
            q->self->signal();
        },
        &query));
    if (!answered) throw failure("the sound server did not answer in time");
    return query.info;
}

namespace {

struct DeviceQuery {
    PulseConnection* self;
    std::optional<PulseConnection::DeviceInfo> info;
};

template <class Info>
PulseConnection::DeviceInfo describe(const Info& info);

template <>
PulseConnection::DeviceInfo describe(const pa_source_info& info) {
    // A null name becomes an empty string, as a std::string cannot be built from a null pointer.
    // Only a monitor source carries a valid sink index.
    return {info.name ? info.name : "", info.index, info.sample_spec, info.monitor_of_sink != PA_INVALID_INDEX, {}};
}

template <>
PulseConnection::DeviceInfo describe(const pa_sink_info& info) {
    return {info.name ? info.name : "", info.index, info.sample_spec, false,
            info.monitor_source_name ? info.monitor_source_name : ""};
}

// A list callback: called once per device, then once more with eol set (also when none was found).
template <class Info>
void takeDevice(pa_context*, const Info* info, int eol, void* data) {
    auto* q = static_cast<DeviceQuery*>(data);
    // Only the first device is kept. The test for eol also covers the negative value that reports
    // an error, such as an unknown name, and leaves the result empty.
    if (!eol && info && !q->info) q->info = describe(*info);
    if (eol) q->self->signal();
}

}  // namespace

std::optional<PulseConnection::DeviceInfo> PulseConnection::sourceInfo(const std::string& name) {
    DeviceQuery query{this, {}};
    if (!wait(pa_context_get_source_info_by_name(ctx_, name.c_str(), &takeDevice<pa_source_info>, &query)))
        throw failure("the sound server did not answer in time");
    return query.info;
}

std::optional<PulseConnection::DeviceInfo> PulseConnection::sinkInfo(const std::string& name) {
    DeviceQuery query{this, {}};
    if (!wait(pa_context_get_sink_info_by_name(ctx_, name.c_str(), &takeDevice<pa_sink_info>, &query)))
        throw failure("the sound server did not answer in time");
    return query.info;
}

void PulseConnection::subscribeAsync(pa_subscription_mask_t mask, pa_context_subscribe_cb_t callback, void* userdata) {
    pa_context_set_subscribe_callback(ctx_, callback, userdata);
    // Dropping the reference does not cancel the request; it only means nobody here follows its
    // outcome.
    if (pa_operation* op = pa_context_subscribe(ctx_, mask, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseConnection::subscribe(pa_subscription_mask_t mask, pa_context_subscribe_cb_t callback, void* userdata) {
    // Set before the request, so events that follow at once find their receiver.
    pa_context_set_subscribe_callback(ctx_, callback, userdata);
    struct Answer {
        PulseConnection* self;
        bool ok = false;
    } answer{this};
    const bool answered = wait(pa_context_subscribe(
        ctx_, mask,
        [](pa_context*, int success, void* data) {
            auto* a = static_cast<Answer*>(data);
            a->ok = success != 0;
            a->self->signal();
        },
        &answer));
    if (!answered) throw failure("the sound server did not answer in time");
    // `ok` starts out false, so an operation that ended without its callback is treated as a
    // refusal as well.
    if (!answer.ok) throw failure(lastError());
}

}  // namespace quillora::audio
