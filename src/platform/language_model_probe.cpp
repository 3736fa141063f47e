/*
 * Checks the language model server again and again on one background thread and keeps the last
 * result in an atomic, which readers load without waiting. After a check the thread tells the
 * listener if the status changed, then sleeps until the interval ends or a refresh or stop wakes
 * it. The mutex guards the listener and the refresh flag, not the status.
 */
#include "platform/language_model_probe.h"

#include "core/lazy_library.h"
#include "platform/http_exchange.h"

namespace quillora {

LanguageModelProbe::LanguageModelProbe(Check check, std::chrono::milliseconds interval, LanguageModelStatus initial)
    : check_(std::move(check)), interval_(interval), status_(initial), thread_([this](std::stop_token stop) { run(stop); }) {}

LanguageModelProbe::~LanguageModelProbe() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void LanguageModelProbe::setListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void LanguageModelProbe::refresh() {
    {
        std::lock_guard lock(mutex_);
        refresh_ = true;
    }
    wake_.notify_all();
}

void LanguageModelProbe::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        LanguageModelStatus found = check_(stop);
        // A check cut short by the stop says nothing about the server, so its result is dropped.
        if (stop.stop_requested()) break;
        if (status_.exchange(found) != found) {
            Listener listener;
            {
                // The listener is copied under the lock and called without it, so it may itself
                // call setListener() or refresh().
                std::lock_guard lock(mutex_);
                listener = listener_;
            }
            if (listener) listener(found);
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, interval_, [this] { return refresh_; });
        // Cleared only after the wait: a refresh asked for during a check is still set then, and
        // the next check follows at once.
        refresh_ = false;
    }
}

std::unique_ptr<LanguageModelProbe> LanguageModelProbe::forModel(const LocalLanguageModel::Config& config,
                                                                 std::chrono::milliseconds interval) {
    // The probe's thread runs until the process ends: the HTTP module is opened here, not there.
    // When it cannot be opened, each check says why.
    try {
        http::open();
    } catch (const LibraryUnavailable&) {
    }
    const LanguageModelStatus initial = LocalLanguageModel::isOnThisComputer(config.url)
                                            ? LanguageModelStatus::unknown
                                            : LanguageModelStatus::notOnThisComputer;
    return std::make_unique<LanguageModelProbe>(
        [model = LocalLanguageModel(config)](std::stop_token stop) mutable { return model.probe(stop); }, interval,
        initial);
}

LanguageModelProbe& LanguageModelProbe::shared() {
    static const std::unique_ptr<LanguageModelProbe> probe =
        forModel(LocalLanguageModel::configFromEnvironment(), std::chrono::seconds(5));
    return *probe;
}

}  // namespace quillora
