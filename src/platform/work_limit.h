#pragma once
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "platform/task.h"

namespace quillora {

// At most `limit` holders at once; the others wait (cancellably) for a free place.
class WorkLimit {
public:
    explicit WorkLimit(int limit) : free_(limit < 1 ? 1 : limit) {}

    // Holds one place for its lifetime.
    class Place {
    public:
        explicit Place(WorkLimit& limit, std::stop_token stop) : limit_(&limit) { limit.acquire(stop); }
        ~Place() { limit_->release(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        WorkLimit* limit_;
    };

    // Waits for a place; throws Cancelled when `stop` is requested first.
    void acquire(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [this] { return free_ > 0; })) throw Cancelled{};
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int free_;
};

}  // namespace quillora
