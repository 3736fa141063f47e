#pragma once
#include <chrono>
#include <exception>
#include <future>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillora {

// Thrown by cancelled work. Callers never report it to the user.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw Cancelled{};
}

// Runs fn(std::stop_token) on a worker thread of its own. get() waits and rethrows the
// worker's exception; cancel() asks the worker to stop; the destructor cancels and joins.
template <class T>
class Task {
public:
    Task() = default;

    template <class F>
    explicit Task(F&& fn) {
        std::promise<T> promise;
        future_ = promise.get_future();
        thread_ = std::jthread([fn = std::forward<F>(fn), promise = std::move(promise)](std::stop_token token) mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    fn(token);
                    promise.set_value();
                } else {
                    promise.set_value(fn(token));
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
    }

    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            cancel();
            if (thread_.joinable()) thread_.join();
            future_ = std::move(other.future_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~Task() = default;  // the jthread requests stop and joins

    bool valid() const { return future_.valid(); }
    void cancel() { thread_.request_stop(); }

    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        return future_.wait_for(d) == std::future_status::ready;
    }

    T get() {
        if constexpr (std::is_void_v<T>) {
            future_.get();
            if (thread_.joinable()) thread_.join();
        } else {
            T result = future_.get();
            if (thread_.joinable()) thread_.join();
            return result;
        }
    }

private:
    std::future<T> future_;
    std::jthread thread_;  // last, so it is joined before the future goes
};

}  // namespace quillora
