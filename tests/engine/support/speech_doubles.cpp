/*
 * Implements doubles for transcription and model downloads that follow settings made by the test
 * and write their steps to a shared EventLog. An analyser reads its input on its own thread,
 * records each unit and passes it to onInput, whose script can deliver results to the transcriber;
 * the code under test takes them out with nextResult(). Finalising waits until the input is
 * drained, then ends the transcriber. On the asset side, ScriptedAssets hands out a
 * ScriptedRequest that sleeps through its steps and then returns or throws. Test callbacks are
 * called with the doubles' mutexes released, so they can call back into them.
 */
#include "engine/support/speech_doubles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/error.h"
#include "platform/task.h"

namespace quillora::testing {

namespace {

// Sleeps `d` unless `stop` is requested first; then throws Cancelled.
void sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this local variable; the wait ends by time or by the stop token.
    cv.wait_for(lock, stop, d, [] { return false; });
    if (stop.stop_requested()) throw Cancelled{};
}

}  // namespace

void EventLog::add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

int EventLog::indexOf(const std::string& event) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < events_.size(); ++i)
        if (events_[i] == event) return static_cast<int>(i);
    return -1;
}

std::function<void(double, const std::string&)> ProgressRecorder::fn() {
    // The returned function refers to this recorder, which must outlive it.
    return [this](double fraction, const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            reports_.emplace_back(fraction, line);
        }
        changed_.notify_all();
        // The log is written after waiters are woken, so waitForFraction() can return shortly
        // before the matching log line appears. A fraction of 1/3 is logged as 0.33.
        if (log_) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.2f", fraction);
            log_->add("progress " + std::string(buf) + " " + line);
        }
    };
}

std::vector<std::pair<double, std::string>> ProgressRecorder::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

speech::TranscriptionResult result(std::vector<RunSpec> runs, double start, double end, bool isFinal) {
    speech::TranscriptionResult r;
    r.range = {start, end};
    r.isFinal = isFinal;
    for (auto& run : runs) {
        speech::TextRun t{std::move(run.text), std::nullopt};
        // NaN marks an untimed run, and its end is then ignored.
        if (!std::isnan(run.start)) t.audioTimeRange = speech::AudioTimeRange{run.start, run.end};
        r.runs.push_back(std::move(t));
    }
    return r;
}

// --- ScriptedTranscriber

std::optional<speech::TranscriptionResult> ScriptedTranscriber::nextResult(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait gives false only if a stop is requested while there is nothing to report, so
    // results already queued are still handed out after a stop.
    if (!changed_.wait(lock, stop, [&] { return !queue_.empty() || ended_ || failure_; })) throw Cancelled{};
    if (!queue_.empty()) {
        auto r = std::move(queue_.front());
        queue_.pop_front();
        return r;
    }
    // Checked after the queue and before the end: queued results come out first, and a failure
    // wins over end().
    if (failure_) throw std::runtime_error(*failure_);
    return std::nullopt;
}

void ScriptedTranscriber::deliver(speech::TranscriptionResult result) {
    {
        std::lock_guard lock(mutex_);
        // Results that come after the end or a failure are dropped, so a script has to deliver
        // before it calls end().
        if (ended_ || failure_) return;
        queue_.push_back(std::move(result));
    }
    changed_.notify_all();
}

void ScriptedTranscriber::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

void ScriptedTranscriber::fail(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        failure_ = message;
    }
    changed_.notify_all();
}

// --- ScriptedAnalyzer

ScriptedAnalyzer::~ScriptedAnalyzer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void ScriptedAnalyzer::setVolatileRangeChangedHandler(VolatileRangeHandler handler) { handler_ = std::move(handler); }

void ScriptedAnalyzer::start(std::shared_ptr<speech::AnalyzerInputStream> input) {
    log_->add("start");
    // A scripted failure leaves the "start" entry in the log, but started() stays false and no
    // thread runs.
    if (startFailure) throw std::runtime_error(*startFailure);
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    thread_ = std::jthread([this, input](std::stop_token stop) {
        std::size_t index = 0;
        try {
            // Reading ends when the input gives no more units or throws Cancelled. Another
            // exception, from onInput for instance, would leave the thread and end the process.
            while (auto unit = input->next(stop)) {
                {
                    std::lock_guard lock(mutex_);
                    startTimes_.push_back(unit->startTime);
                    buffers_.push_back(unit->buffer);
                }
                // The unit is recorded first and the mutex is free again, so onInput already finds
                // it in buffers() and startTimes().
                if (onInput) onInput(*this, *unit, index);
                ++index;
            }
        } catch (const Cancelled&) {
        }
        {
            std::lock_guard lock(mutex_);
            // Set after a cancelled read too, so that a waiting finalize call is not left hanging.
            drained_ = true;
        }
        changed_.notify_all();
    });
}

void ScriptedAnalyzer::finalizeAndFinishThroughEndOfInput() {
    log_->add("finalize");
    std::unique_lock lock(mutex_);
    // Without a successful start() nothing sets drained_, and only a cancellation ends this wait.
    changed_.wait(lock, [&] { return drained_ || cancelled_; });
    if (cancelled_) return;
    switch (finalizeMode) {
        case Finalize::returns:
            lock.unlock();
            // Last results have to be delivered here, before end() closes the transcriber to them.
            if (onFinalize) onFinalize(*module_);
            module_->end();
            log_->add("finalized");
            return;
        case Finalize::hangs:
            // Stands for an analyser that never finishes: only cancelAndFinishNow() releases the
            // caller, and "finalized" is not logged.
            changed_.wait(lock, [&] { return cancelled_; });
            return;
        case Finalize::fails:
            lock.unlock();
            // The transcriber is ended first, so a reader of results finishes normally while the
            // caller of finalize gets the exception.
            module_->end();
            throw std::runtime_error("the analyser could not finish");
    }
}

void ScriptedAnalyzer::cancelAndFinishNow() noexcept {
    {
        std::lock_guard lock(mutex_);
        // A second call does nothing, so "cancel" is logged once.
        if (cancelled_) return;
        cancelled_ = true;
    }
    log_->add("cancel");
    changed_.notify_all();
    module_->end();
    // Asks the thread to stop but does not join it, which lets onInput cancel from the analysis
    // thread itself; the destructor joins.
    thread_.request_stop();
}

void ScriptedAnalyzer::raiseVolatileRange(speech::AudioTimeRange range) {
    if (handler_) handler_(range);
}

std::vector<std::optional<double>> ScriptedAnalyzer::startTimes() const {
    std::lock_guard lock(mutex_);
    return startTimes_;
}

std::vector<std::shared_ptr<const audio::PcmBuffer>> ScriptedAnalyzer::buffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
}

bool ScriptedAnalyzer::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool ScriptedAnalyzer::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

// --- ScriptedAnalysis

std::optional<std::string> ScriptedAnalysis::supportedLocale(const std::string& localeID) const {
    // An exact match wins, then the table of equivalents: with the defaults "en" gives "en-US" and
    // "fr-FR" gives none.
    for (const auto& l : locales)
        if (l == localeID) return l;
    if (auto it = equivalents.find(localeID); it != equivalents.end()) return it->second;
    return std::nullopt;
}

std::shared_ptr<speech::SpeechTranscriber> ScriptedAnalysis::makeTranscriber(const std::string& locale,
                                                                            const speech::TranscriberOptions& options) {
    auto t = std::make_shared<ScriptedTranscriber>(locale, options);
    log_->add("transcriber " + locale);
    std::lock_guard lock(mutex_);
    lastTranscriber_ = t;
    return t;
}

std::optional<audio::AudioFormat> ScriptedAnalysis::bestAvailableAudioFormat(const speech::SpeechTranscriber&) const {
    return format;
}

std::shared_ptr<speech::SpeechAnalyzer> ScriptedAnalysis::makeAnalyzer(std::shared_ptr<speech::SpeechTranscriber> module) {
    auto a = std::make_shared<ScriptedAnalyzer>(std::dynamic_pointer_cast<ScriptedTranscriber>(module), log_);
    // The script has to be in place before the caller gets the analyser and can start it.
    if (setUp) setUp(*a);
    log_->add("analyzer");
    std::lock_guard lock(mutex_);
    lastAnalyzer_ = a;
    return a;
}

std::shared_ptr<ScriptedTranscriber> ScriptedAnalysis::lastTranscriber() const {
    std::lock_guard lock(mutex_);
    return lastTranscriber_;
}

std::shared_ptr<ScriptedAnalyzer> ScriptedAnalysis::lastAnalyzer() const {
    std::lock_guard lock(mutex_);
    return lastAnalyzer_;
}

bool ProgressRecorder::waitForFraction(double fraction, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Looks at all reports so far, not just the newest, so it returns at once if the fraction
        // was reached earlier.
        return std::any_of(reports_.begin(), reports_.end(), [&](const auto& r) { return r.first >= fraction; });
    });
}

// --- Assets

void ScriptedRequest::downloadAndInstall(std::stop_token stop) {
    log_->add("download");
    for (int i = 1; i <= steps_; ++i) {
        sleepFor(stepTime_, stop);
        // With 3 steps the fraction goes 0.33, 0.67, 1. A stop during a sleep throws Cancelled and
        // leaves it at the last step done.
        fraction_ = static_cast<double>(i) / steps_;
        if (afterStep_) afterStep_(fraction_.load());
    }
    // A failure comes only after all the steps, when the fraction has already reached 1.
    if (failure_) {
        log_->add("download failed");
        throw Error(*failure_);  // as the platform's asset service reports it
    }
    log_->add("download returned");
}

std::vector<std::string> ScriptedAssets::reservedLocales() const {
    std::lock_guard lock(mutex_);
    return reserved;
}

bool ScriptedAssets::release(const std::string& locale) {
    log_->add("release " + locale);
    std::lock_guard lock(mutex_);
    // Removes every entry equal to `locale`; the answer is true even if there was none.
    std::erase(reserved, locale);
    return true;
}

bool ScriptedAssets::reserve(const std::string& locale) {
    log_->add("reserve " + locale);
    // The refusal is logged as an attempt but leaves the list unchanged. `maximum` plays no part
    // here.
    if (refuseReservation) throw std::runtime_error("no room");
    std::lock_guard lock(mutex_);
    reserved.push_back(locale);
    return true;
}

speech::AssetStatus ScriptedAssets::status(const Modules& modules) const {
    log_->add("status " + (modules.empty() ? std::string("-") : modules.front()->locale()));
    return assetStatus;
}

std::unique_ptr<speech::AssetInstallationRequest> ScriptedAssets::assetInstallationRequest(const Modules&) {
    log_->add("request");
    // The settings are tried in this order: throwEngineError, then requestFailure, then
    // offerRequest. If the first returns without throwing, the others still apply.
    if (throwEngineError) throwEngineError();
    if (requestFailure) throw Error(*requestFailure);
    if (!offerRequest) return nullptr;
    return std::make_unique<ScriptedRequest>(log_, downloadSteps, downloadStepTime, downloadFailure, afterDownloadStep);
}

}  // namespace quillora::testing
