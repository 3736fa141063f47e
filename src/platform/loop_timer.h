#pragma once
#include <chrono>
#include <functional>

#include "platform/pulse.h"

namespace quillora::audio {

// A one-shot timer on a sound-server connection's loop: `fn` runs on the loop's thread with the
// lock held. Started again, it forgets the earlier start. Every call under the lock; cancel()
// before the loop goes.
class LoopTimer {
public:
    LoopTimer() = default;
    ~LoopTimer() { cancel(); }
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    void start(pa_mainloop_api* api, std::chrono::milliseconds after, std::function<void()> fn) {
        cancel();
        api_ = api;
        fn_ = std::move(fn);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(after.count()) * PA_USEC_PER_MSEC);
        event_ = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
                auto* t = static_cast<LoopTimer*>(self);
                auto fn = std::move(t->fn_);
                t->cancel();
                if (fn) fn();
            },
            this);
    }
    void cancel() {
        if (event_) api_->time_free(event_);
        event_ = nullptr;
        fn_ = nullptr;
    }
    bool active() const { return event_ != nullptr; }

private:
    pa_mainloop_api* api_ = nullptr;
    pa_time_event* event_ = nullptr;
    std::function<void()> fn_;
};

}  // namespace quillora::audio
