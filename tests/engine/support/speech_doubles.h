/*
 * Declares doubles whose public fields are the script and whose const methods show what happened.
 * ScriptedAnalysis makes transcribers and analysers and keeps the last of each for the test;
 * ScriptedAssets makes the download requests. Give the same EventLog to both, and to a
 * ProgressRecorder, to get one ordered record across them; by default each of the two services
 * makes its own. The script fields have no lock, so set them before the code under test starts
 * using the object from other threads.
 */
#pragma once
// Scripted stand-ins for the speech analyser and its model assets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/asset_inventory.h"
#include "platform/speech_analyzer.h"
#include "platform/speech_services.h"

namespace quillora::testing {

// An ordered record of what happened, shared by the doubles and the test.
class EventLog {
public:
    void add(std::string event);
    // Returns a copy, so the test can walk through it while other threads go on adding.
    std::vector<std::string> events() const;
    // Index of the first event equal to `event`, or -1.
    int indexOf(const std::string& event) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Progress reports, thread-safe; each also goes into the log as "progress <fraction> <line>".
class ProgressRecorder {
public:
    // Without a log, reports are only kept in the list.
    explicit ProgressRecorder(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}
    std::function<void(double, const std::string&)> fn();
    std::vector<std::pair<double, std::string>> reports() const;
    // Waits at most `timeout` for a report of at least `fraction`; false when none came.
    bool waitForFraction(double fraction, std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<EventLog> log_;
    mutable std::mutex mutex_;
    // Mutable, like the mutex, because the const waitForFraction() waits on it.
    mutable std::condition_variable changed_;
    std::vector<std::pair<double, std::string>> reports_;
};

// A run of (text, start, end); a start of NaN leaves the run untimed.
struct RunSpec {
    std::string text;
    double start;
    double end;
};
// `start` and `end` set the range of the whole result, separately from the times of its runs;
// neither is checked against the other.
speech::TranscriptionResult result(std::vector<RunSpec> runs, double start, double end, bool isFinal = true);

// A queue of results between the script, which fills it with deliver(), and the reader in
// nextResult(). It closes by end() or fail(), and what was queued before can still be read.
class ScriptedTranscriber final : public speech::SpeechTranscriber {
public:
    ScriptedTranscriber(std::string locale, speech::TranscriberOptions options)
        : locale_(std::move(locale)), options_(options) {}

    std::string locale() const override { return locale_; }
    std::optional<speech::TranscriptionResult> nextResult(std::stop_token stop) override;

    void deliver(speech::TranscriptionResult result);
    void end();
    void fail(const std::string& message);
    const speech::TranscriberOptions& options() const { return options_; }

private:
    std::string locale_;
    speech::TranscriberOptions options_;
    std::mutex mutex_;
    // The _any kind is needed for a wait that also takes a stop token.
    std::condition_variable_any changed_;
    std::deque<speech::TranscriptionResult> queue_;
    bool ended_ = false;
    std::optional<std::string> failure_;
};

// Reads its input on an analysis thread of its own, calling onInput for each unit.
class ScriptedAnalyzer final : public speech::SpeechAnalyzer {
public:
    // How finalizeAndFinishThroughEndOfInput() ends once the input is drained: normally, only
    // after a cancellation, or with an exception after ending the transcriber.
    enum class Finalize { returns, hangs, fails };

    ScriptedAnalyzer(std::shared_ptr<ScriptedTranscriber> module, std::shared_ptr<EventLog> log)
        : module_(std::move(module)), log_(std::move(log)) {}
    ~ScriptedAnalyzer() override;

    // Script, set before start().
    std::function<void(ScriptedAnalyzer&, const speech::AnalyzerInput&, std::size_t index)> onInput;
    // When set, start() throws this as a std::runtime_error before any input is read.
    std::optional<std::string> startFailure;
    Finalize finalizeMode = Finalize::returns;
    // Called only in the `returns` mode, on the thread that finalises.
    std::function<void(ScriptedTranscriber&)> onFinalize;  // results delivered while finalising

    // The handler is stored without a lock, so set it before another thread can call
    // raiseVolatileRange().
    void setVolatileRangeChangedHandler(VolatileRangeHandler handler) override;
    void start(std::shared_ptr<speech::AnalyzerInputStream> input) override;
    void finalizeAndFinishThroughEndOfInput() override;
    void cancelAndFinishNow() noexcept override;

    // Calls the handler directly on the calling thread, and does nothing if none is set.
    void raiseVolatileRange(speech::AudioTimeRange range);
    ScriptedTranscriber& module() { return *module_; }

    // Observations.
    std::vector<std::optional<double>> startTimes() const;
    std::vector<std::shared_ptr<const audio::PcmBuffer>> buffers() const;
    bool cancelled() const;
    bool started() const;

private:
    std::shared_ptr<ScriptedTranscriber> module_;
    std::shared_ptr<EventLog> log_;
    VolatileRangeHandler handler_;
    mutable std::mutex mutex_;
    // Wakes finalising when drained_ or cancelled_ changes; both are written under mutex_ so that
    // no wake-up is missed.
    std::condition_variable changed_;
    std::vector<std::optional<double>> startTimes_;
    std::vector<std::shared_ptr<const audio::PcmBuffer>> buffers_;
    bool drained_ = false;
    bool cancelled_ = false;
    bool started_ = false;
    // Uses the members above, so it is declared last and would be the first to be destroyed.
    std::jthread thread_;
};

// Entry point of the analyser doubles: the code under test asks it for locales, a format, a
// transcriber and an analyser, and the test reaches the objects made through lastTranscriber() and
// lastAnalyzer().
class ScriptedAnalysis final : public speech::SpeechAnalysis {
public:
    explicit ScriptedAnalysis(std::shared_ptr<EventLog> log = std::make_shared<EventLog>()) : log_(std::move(log)) {}

    bool isAvailable = true;
    std::vector<std::string> locales{"en-US", "de-DE"};
    // Other spellings that supportedLocale() maps to a locale; the target is not checked against
    // `locales`.
    std::map<std::string, std::string> equivalents{{"en_US", "en-US"}, {"en", "en-US"}};
    std::optional<audio::AudioFormat> format = audio::AudioFormat{audio::SampleKind::float32, 16000, 1, false};
    // Runs inside makeAnalyzer(), before the analyser is logged or returned, which makes it the
    // place to set onInput or finalizeMode.
    std::function<void(ScriptedAnalyzer&)> setUp;  // scripts every analyser made

    bool available() const override { return isAvailable; }
    std::vector<std::string> supportedLocales() const override { return locales; }
    std::optional<std::string> supportedLocale(const std::string& localeID) const override;
    std::shared_ptr<speech::SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                               const speech::TranscriberOptions& options) override;
    std::optional<audio::AudioFormat> bestAvailableAudioFormat(const speech::SpeechTranscriber& module) const override;
    std::shared_ptr<speech::SpeechAnalyzer> makeAnalyzer(std::shared_ptr<speech::SpeechTranscriber> module) override;

    // Null until one has been made. The double shares ownership, so the object stays alive until
    // the next one replaces it.
    std::shared_ptr<ScriptedTranscriber> lastTranscriber() const;
    std::shared_ptr<ScriptedAnalyzer> lastAnalyzer() const;
    const std::shared_ptr<EventLog>& log() const { return log_; }

private:
    std::shared_ptr<EventLog> log_;
    mutable std::mutex mutex_;
    std::shared_ptr<ScriptedTranscriber> lastTranscriber_;
    std::shared_ptr<ScriptedAnalyzer> lastAnalyzer_;
};

// A download that raises its fraction in `steps`, one every `stepTime`, then returns or fails.
class ScriptedRequest final : public speech::AssetInstallationRequest {
public:
    ScriptedRequest(std::shared_ptr<EventLog> log, int steps, std::chrono::milliseconds stepTime,
                    std::optional<std::string> failure, std::function<void(double)> afterStep = {})
        : log_(std::move(log)),
          steps_(steps),
          stepTime_(stepTime),
          failure_(std::move(failure)),
          afterStep_(std::move(afterStep)) {}
    // Can be polled from another thread during the download, as the fraction is atomic.
    double fractionCompleted() const override { return fraction_.load(); }
    void downloadAndInstall(std::stop_token stop) override;

private:
    std::shared_ptr<EventLog> log_;
    int steps_;
    std::chrono::milliseconds stepTime_;
    std::optional<std::string> failure_;
    std::function<void(double)> afterStep_;
    std::atomic<double> fraction_{0};
};

// Keeps a list of reserved locales and offers a download shaped by the fields below. A finished
// download does not change assetStatus; a test that needs that can do it in afterDownloadStep.
class ScriptedAssets final : public speech::AssetInventory {
public:
    explicit ScriptedAssets(std::shared_ptr<EventLog> log = std::make_shared<EventLog>()) : log_(std::move(log)) {}

    // The methods lock around this list but a test reading the field does not, so use
    // reservedLocales() while other threads run.
    std::vector<std::string> reserved;
    std::size_t maximum = 2;
    bool refuseReservation = false;  // reserve() throws
    speech::AssetStatus assetStatus = speech::AssetStatus::installed;
    // When false, assetInstallationRequest() returns null.
    bool offerRequest = true;
    std::optional<std::string> requestFailure;  // assetInstallationRequest() throws this
    std::function<void()> throwEngineError;     // when set, assetInstallationRequest() calls it
    // Copied into each request when it is made, as are the other download settings, so later
    // changes affect only later requests. The defaults, 3 steps of 30 ms, take at least 90 ms.
    int downloadSteps = 3;
    std::chrono::milliseconds downloadStepTime{30};
    std::optional<std::string> downloadFailure;
    // Called on the download's thread each time its fraction has grown, with the new fraction.
    std::function<void(double)> afterDownloadStep;

    std::vector<std::string> reservedLocales() const override;
    std::size_t maximumReservedLocales() const override { return maximum; }
    bool release(const std::string& locale) override;
    bool reserve(const std::string& locale) override;
    speech::AssetStatus status(const Modules& modules) const override;
    std::unique_ptr<speech::AssetInstallationRequest> assetInstallationRequest(const Modules& modules) override;

    const std::shared_ptr<EventLog>& log() const { return log_; }

private:
    std::shared_ptr<EventLog> log_;
    mutable std::mutex mutex_;
};

}  // namespace quillora::testing
