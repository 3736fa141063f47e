#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/local_language_model.h"

namespace quillora {

// Keeps the status of the local language model current from a background thread, so readers
// never wait on the network.
class LanguageModelProbe {
public:
    using Check = std::function<LanguageModelStatus(std::stop_token)>;
    using Listener = std::function<void(LanguageModelStatus)>;

    // `initial` is the status until the first check has ended.
    LanguageModelProbe(Check check, std::chrono::milliseconds interval,
                       LanguageModelStatus initial = LanguageModelStatus::unknown);
    ~LanguageModelProbe();  // stops the thread and joins it
    LanguageModelProbe(const LanguageModelProbe&) = delete;
    LanguageModelProbe& operator=(const LanguageModelProbe&) = delete;

    // The last status found; the initial one until the first check has ended.
    LanguageModelStatus status() const { return status_.load(); }
    // Called on the probe's thread after each change of the status.
    void setListener(Listener listener);
    // Checks again now instead of at the end of the interval.
    void refresh();

    // A probe of the server `config` names. An address that is not on this computer is known
    // from the start, without waiting for the first check.
    static std::unique_ptr<LanguageModelProbe> forModel(const LocalLanguageModel::Config& config,
                                                        std::chrono::milliseconds interval);

    // The process-wide probe of the server named by the environment, started on first use.
    static LanguageModelProbe& shared();

private:
    void run(std::stop_token stop);

    Check check_;
    std::chrono::milliseconds interval_;
    std::atomic<LanguageModelStatus> status_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool refresh_ = false;
    Listener listener_;
    std::jthread thread_;  // last: started after everything it uses
};

}  // namespace quillora
