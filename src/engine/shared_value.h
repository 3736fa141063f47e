#pragma once
#include <mutex>
#include <utility>

namespace quillora {

// A value behind a lock. The lock is held only for the read or change itself, never across
// a wait or a callback.
template <class T>
class SharedValue {
public:
    explicit SharedValue(T initial = T{}) : v_(std::move(initial)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return v_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        v_ = std::move(value);
    }
    // Runs fn(T&) under the lock and returns what it returns; fn must not block or call out.
    template <class F>
    auto with(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(v_);
    }
    // Sets the value and returns the old one, atomically (e.g. a resume-once flag).
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        return std::exchange(v_, std::move(value));
    }

private:
    mutable std::mutex mutex_;
    T v_;
};

}  // namespace quillora
