/*
 * Keeps a map from handle to pending timer, which decides whether work may still run: firing and
 * cancelling both take the entry out.
 */
#include "app/scheduler.h"

#include <map>

#include <QObject>
#include <QTimer>

namespace quillora {

namespace {

// One single-shot QTimer per scheduled piece of work.
class TimerScheduler : public Scheduler {
public:
    ~TimerScheduler() override {
        // Deleting a timer drops its connection too, so no callback can reach this object once it
        // is gone.
        for (auto& [handle, timer] : timers_) delete timer;
    }

    Handle schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
        const Handle handle = next_++;
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        timer->setInterval(delay);
        QObject::connect(timer, &QTimer::timeout, timer, [this, handle, work = std::move(work)] {
            auto it = timers_.find(handle);
            if (it == timers_.end()) return;
            // The timer is still emitting its signal here, so it is deleted later. Its entry goes
            // before the work runs, so work that cancels its own handle finds nothing and may
            // schedule anew.
            it->second->deleteLater();
            timers_.erase(it);
            work();
        });
        timers_[handle] = timer;
        timer->start();
        return handle;
    }

    void cancel(Handle handle) override {
        auto it = timers_.find(handle);
        if (it == timers_.end()) return;
        it->second->stop();
        it->second->deleteLater();
        timers_.erase(it);
    }

private:
    Handle next_ = 1;
    std::map<Handle, QTimer*> timers_;
};

}  // namespace

std::shared_ptr<Scheduler> Scheduler::timers() { return std::make_shared<TimerScheduler>(); }

}  // namespace quillora
