#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timed_word.h"
#include "engine/live_transcriber.h"
#include "engine/modern_engine.h"
#include "platform/task.h"

namespace quillora {

// The live transcriber of one track on the speech analyser. append() only copies and queues;
// a feeder thread converts the queued buffers into the analyser's input, and a collector thread
// turns the analyser's results into segments for onUpdate.
class ModernLive final : public LiveTranscriber {
public:
    ModernLive(std::string localeID, std::optional<Speaker> speaker, UpdateFn onUpdate,
               ModernEngine::Context context = {});
    ~ModernLive() override;
    ModernLive(const ModernLive&) = delete;
    ModernLive& operator=(const ModernLive&) = delete;

    void prepare(const ProgressFn& progress, std::stop_token stop = {}) override;
    void append(const audio::PcmBuffer& buffer) override;
    // Waits for the analyser at most the context's finish timeout, then cancels it and returns
    // what arrived, marked incomplete.
    LiveResult finish() override;

private:
    void collect(const std::shared_ptr<speech::SpeechTranscriber>& module, std::stop_token stop);
    void feed(std::stop_token stop);
    void tearDown();

    const std::string localeID_;
    const std::optional<Speaker> speaker_;
    const UpdateFn onUpdate_;
    const ModernEngine::Context context_;

    // Guards every member below.
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<TimedWord> words_;
    std::deque<std::unique_ptr<audio::PcmBuffer>> pending_;  // copies waiting for the feeder
    bool accepting_ = false;  // prepared and not ended: append() queues
    bool ended_ = false;
    bool finishing_ = false;
    bool streamFailed_ = false;
    std::optional<LiveResult> finished_;

    // Set by prepare() before accepting_, read by finish() and the destructor.
    std::shared_ptr<speech::SpeechAnalyzer> analyzer_;
    std::shared_ptr<speech::AnalyzerInputStream> input_;
    ModernEngine::Context::Convert convert_;
    Task<void> collector_;
    Task<void> feeder_;
};

}  // namespace quillora
