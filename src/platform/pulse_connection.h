#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/pulse.h"

namespace quillora::audio {

// One connection to the sound server: a threaded main loop and a context that is ready. Shared
// by the microphone, the capture of this computer's sound and the player. Every wait is bounded,
// so a server that hangs never hangs the caller.
class PulseConnection {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{4000};

    // Starts the loop and connects. Throws MediaError whose reason() says why (its sentence is
    // the reason too: callers wrap it in their own).
    explicit PulseConnection(const std::string& clientName, std::chrono::milliseconds timeout = defaultTimeout);
    // Disconnects, stops the loop and joins its thread. Call without holding the lock.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }
    // Under the lock: the context is still connected (false after the server went away).
    bool alive() const;
    // Under the lock: the context's last error as text.
    std::string lastError() const;

    // Holds the loop's lock for a scope (the loop's own waits release it meanwhile).
    class Lock {
    public:
        explicit Lock(const PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Under the lock: waits until done() or the timeout; false on timeout. Callbacks that change
    // what done() reads must call signal().
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = defaultTimeout);
    // Under the lock: waits for an operation (and unrefs it); false on timeout (it is cancelled).
    bool wait(pa_operation* op, std::chrono::milliseconds timeout = defaultTimeout);
    // From a callback on the loop's thread: wakes the waiter.
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
    // A callback for pa_operation calls that only wakes the waiter (userdata = this connection).
    static void signalContext(pa_context*, int, void* self);
    static void signalStream(pa_stream*, int, void* self);

    struct ServerInfo {
        std::string defaultSink;
        std::string defaultSource;
    };
    // Under the lock. Throws MediaError when the server does not answer in time.
    ServerInfo serverInfo();

    // A sink or a source as the server describes it.
    struct DeviceInfo {
        std::string name;
        std::uint32_t index = PA_INVALID_INDEX;
        pa_sample_spec spec{};
        // A source that is the monitor of an output (no microphone).
        bool monitor = false;
        // A sink's monitor source; empty for a source.
        std::string monitorSource;
    };
    // Under the lock: the named source or sink; none when there is no such device. Throws
    // MediaError when the server does not answer in time.
    std::optional<DeviceInfo> sourceInfo(const std::string& name);
    std::optional<DeviceInfo> sinkInfo(const std::string& name);
    // Under the lock: the server's events of `mask` go to `callback` (on the loop's thread).
    // Throws MediaError when the server refuses or does not answer in time.
    void subscribe(pa_subscription_mask_t mask, pa_context_subscribe_cb_t callback, void* userdata);
    // The same without waiting, for the loop's thread (a refusal goes unnoticed).
    void subscribeAsync(pa_subscription_mask_t mask, pa_context_subscribe_cb_t callback, void* userdata);

    // Under the lock: from now on a lost server (a crash, a restart) is no end. `onLost` runs once
    // the context has failed, then a new context is tried every `retry` until the server answers
    // again, and `onReady` runs once it is ready. Both run on the loop's thread with the lock held,
    // never inside a callback of the old context, and must not wait.
    void keepAlive(std::function<void()> onLost, std::function<void()> onReady,
                   std::chrono::milliseconds retry = std::chrono::milliseconds(250));
    // Runs `fn` on the loop's thread soon, outside of any other callback (lock held).
    void defer(std::function<void()> fn);

private:
    void teardown();
    void watchState();
    void lost();
    void retry();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    std::string clientName_;
    std::function<void()> onLost_;
    std::function<void()> onReady_;
    std::chrono::milliseconds retryEvery_{250};
    bool down_ = false;                 // the context failed and no new one is ready yet
    pa_time_event* retryTimer_ = nullptr;
};

}  // namespace quillora::audio
