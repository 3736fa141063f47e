/*
 * Passes analyzer inputs in order from yield() to next(), which blocks while the queue is empty.
 * finish() refuses new inputs but lets the queued ones be taken before next() reports the end.
 */
#include "platform/analyzer_input_stream.h"

#include "platform/task.h"

namespace quillora::speech {

bool AnalyzerInputStream::yield(AnalyzerInput input) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return false;
        queue_.push_back(std::move(input));
    }
    ready_.notify_one();
    return true;
}

void AnalyzerInputStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    // Wakes all waiters, since the end concerns each of them, while one new input serves only one.
    ready_.notify_all();
}

bool AnalyzerInputStream::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<AnalyzerInput> AnalyzerInputStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait returns the condition's own value when a stop is requested, so Cancelled is thrown
    // only if nothing is queued and the stream is unfinished; an input already queued is still
    // handed out.
    if (!ready_.wait(lock, stop, [&] { return finished_ || !queue_.empty(); })) throw Cancelled{};
    if (queue_.empty()) return std::nullopt;
    AnalyzerInput input = std::move(queue_.front());
    queue_.pop_front();
    return input;
}

std::size_t AnalyzerInputStream::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace quillora::speech
