#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/pulse.h"

namespace quillora::audio {

// One connection to the sound server: a main loop on a thread of its own and a context that is
// ready. Shared by the microphone, the capture of this computer's sound and the player. Every
// wait is bounded, so a server that hangs never hangs the caller.
//
// The loop may be told to let the server's messages gather for a while before it wakes for them
// (setWakeInterval): a source posts a block every few milliseconds, and waking for each costs
// far more than reading them all at once. Callers waiting for an answer are never held back;
// timers are, by up to an interval, unless the loop is hurried.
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

    pa_mainloop_api* api() const { return pa_mainloop_get_api(loop_); }
    pa_context* context() const { return ctx_; }
    // Under the lock: the context is still connected (false after the server went away).
    bool alive() const;
    // Under the lock: the context's last error as text.
    std::string lastError() const;

    // Holds the loop's lock for a scope (the loop's own waits release it meanwhile). Taken again
    // by the thread that holds it, it nests.
    class Lock {
    public:
        explicit Lock(const PulseConnection& c) : mutex_(c.mutex_) { mutex_.lock(); }
        ~Lock() { mutex_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::recursive_mutex& mutex_;
    };

    // Under the lock: waits until done() or the timeout; false on timeout. Callbacks that change
    // what done() reads must call signal().
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = defaultTimeout);
    // Under the lock: waits for an operation (and unrefs it); false on timeout (it is cancelled).
    bool wait(pa_operation* op, std::chrono::milliseconds timeout = defaultTimeout);
    // From a callback on the loop's thread: wakes the waiter.
    void signal() const { woken_.notify_all(); }
    // Whether the caller runs on the loop's thread (inside a callback).
    bool inLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

    // From any thread: the loop wakes for the server's messages and its timers at most once per
    // `interval` (zero: at once). What the server sends meanwhile waits in the connection.
    void setWakeInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds wakeInterval() const { return std::chrono::milliseconds(wakeInterval_.load()); }
    // From any thread: while hurried the loop wakes at once whatever the interval (a device is
    // being followed, each step an answer or a timer to wait for). A lost server hurries it by
    // itself.
    void hurry(bool hurried);
    bool hurried() const { return hurried_.load(); }
    // How often the loop has woken to handle what came (figures and tests).
    std::uint64_t wakeUps() const { return wakeUps_.load(std::memory_order_relaxed); }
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
    static int waitForEvents(struct pollfd* fds, unsigned long count, int timeout, void* self);
    void nudge() const;
    void teardown();
    void watchState();
    void lost();
    void retry();

    pa_mainloop* loop_ = nullptr;
    mutable std::recursive_mutex mutex_;
    mutable std::condition_variable_any woken_;
    std::thread thread_;
    std::atomic<int> wakeInterval_{0};  // milliseconds
    std::atomic<bool> hurried_{false};
    std::atomic<std::uint64_t> wakeUps_{0};
    std::atomic<int> waiting_{0};       // callers waiting for the loop: it holds nothing back
    int nudge_ = -1;                    // an eventfd that ends a hold early
    std::chrono::steady_clock::time_point lastWake_{};  // the loop's thread only
    pa_context* ctx_ = nullptr;
    std::string clientName_;
    std::function<void()> onLost_;
    std::function<void()> onReady_;
    std::chrono::milliseconds retryEvery_{250};
    bool down_ = false;                 // the context failed and no new one is ready yet
    pa_time_event* retryTimer_ = nullptr;
};

}  // namespace quillora::audio
