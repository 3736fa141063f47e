#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace quillora {

// Runs work on the main thread after a delay; the application model's debounce goes through it
// so tests can drive time by hand. Main thread only.
class Scheduler {
public:
    using Handle = std::uint64_t;  // 0 is never a handle
    virtual ~Scheduler() = default;
    // Runs `work` once, `delay` from now, unless cancelled first.
    virtual Handle schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Nothing happens for a handle that ran or was cancelled already.
    virtual void cancel(Handle handle) = 0;

    // Single-shot Qt timers on the calling thread; destroying the scheduler drops what is left.
    static std::shared_ptr<Scheduler> timers();
};

}  // namespace quillora
