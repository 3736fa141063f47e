/*
 * Transcribes audio files with the speech analyser and installs the language model it needs. The
 * calling thread reads the file and queues timed buffers, while a collector task gathers the
 * recognised words at the same time. Both share a Recognition object: it holds how far the
 * analyser has got, which slows the reader and drives the progress, and the collector's failure,
 * which stops the reader. The order matters: the model is ensured before the audio format is asked
 * for, and the input is closed before the analyser is finalised. The collected words are cut into
 * sentences at the end.
 */
#include "engine/modern_engine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/locales.h"
#include "core/segmenter.h"
#include "engine/audio_tools.h"
#include "engine/engine_error.h"
#include "platform/task.h"

namespace quillora::ModernEngine {

namespace {

const std::string kTranscribing = "Transcribing…";
const std::string kFinished = "Finished";

void report(const ProgressFn& progress, double fraction, const std::string& line) {
    if (progress) progress(fraction, line);
}

// Maps a failure of the asset service to what the caller sees: EngineErrors and cancellation
// pass through, anything else becomes a model download error with its description.
[[noreturn]] void rethrowAsDownloadFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineError&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        throw EngineError::modelDownload(EngineError::plainReason(e));
    } catch (...) {
        throw EngineError::modelDownload("something unexpected went wrong");
    }
}

// Reports a download's fraction at every interval until end(). end() returns only after the
// last report has been made, so no download line can follow the end of the download.
class DownloadPoll {
public:
    // The thread keeps a reference to `request`, so the request must outlive this object;
    // ensureModel() declares it first for that reason.
    DownloadPoll(const speech::AssetInstallationRequest& request, ProgressFn progress, std::string line,
                 std::chrono::milliseconds interval)
        : thread_([this, &request, progress = std::move(progress), line = std::move(line), interval] {
              std::unique_lock lock(mutex_);
              // The first report is made at once, the next ones an interval apart. The predicate
              // on the wait lets end() cut an interval short.
              while (!ended_) {
                  // Reported with the lock held so that end() waits for a report under way.
                  report(progress, std::clamp(request.fractionCompleted(), 0.0, 1.0), line);
                  wake_.wait_for(lock, interval, [&] { return ended_; });
              }
          }) {}
    ~DownloadPoll() { end(); }

    // May be called again: the destructor does so after an explicit end(), and joinable() is false
    // by then.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ended_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// Seconds of audio up to which the analyser is done, and the collector's failure, shared by the
// volatile-range handler, the collector and the reader's throttle.
class Recognition {
public:
    // The mark only moves forward. The volatile-range handler and the collector both raise it, in
    // no fixed order: after 12 s, a late 10 s changes nothing and wakes nobody. Infinite and NaN
    // times are dropped, as they would spoil the comparison and the progress.
    void raise(double seconds) {
        if (!std::isfinite(seconds)) return;
        {
            std::lock_guard lock(mutex_);
            if (seconds <= upTo_) return;
            upTo_ = seconds;
        }
        changed_.notify_all();
    }
    double upTo() const {
        std::lock_guard lock(mutex_);
        return upTo_;
    }
    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            failure_ = std::move(error);
        }
        changed_.notify_all();
    }
    std::exception_ptr failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // Holds the reader while `start` lies more than `lookAhead` past the recognised time: at
    // most `waits` steps, ending early when recognition catches up. A failed collector ends
    // the reading with its error at once.
    void throttle(double start, double lookAhead, std::chrono::milliseconds step, int waits, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // With a look-ahead of 30 s, a buffer starting at 100 s is held until 70 s are recognised.
        // A failure also counts as caught up, so it ends the wait.
        auto caughtUp = [&] { return failure_ || start - upTo_ <= lookAhead; };
        for (int i = 0; i < waits && !caughtUp(); ++i) {
            // The stop token wakes the wait early, so cancelling does not have to sit out the
            // step. When the steps are used up the reader simply goes on, so a stalled analyser
            // slows the reading but does not block it for good.
            changed_.wait_for(lock, stop, step, caughtUp);
            if (stop.stop_requested()) throw Cancelled{};
        }
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    double upTo_ = 0;
    std::exception_ptr failure_;
};

double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

std::string downloadStatus(const std::string& displayName) {
    return "Downloading the " + displayName + " speech model…";
}

bool available(const Context& context) { return context.services.analysis->available(); }

std::vector<std::string> supportedLocaleIDs(const Context& context) {
    if (!available(context)) return {};
    return context.services.analysis->supportedLocales();
}

std::string resolve(const std::string& localeID, const Context& context) {
    if (auto locale = context.services.analysis->supportedLocale(localeID)) return *locale;
    throw EngineError::languageNotSupported(Locales::displayNameOrID(localeID));
}

void ensureModel(const std::shared_ptr<speech::SpeechTranscriber>& module, const std::string& locale,
                 const ProgressFn& progress, std::stop_token stop, const Context& context) {
    speech::AssetInventory& assets = *context.services.assets;
    const std::string name = Locales::displayNameOrID(locale);

    const std::vector<std::string> reserved = assets.reservedLocales();
    if (std::find(reserved.begin(), reserved.end(), locale) == reserved.end()) {
        // Make room by giving up the oldest reservation; a refusal does not stop the call.
        try {
            if (!reserved.empty() && reserved.size() >= assets.maximumReservedLocales()) assets.release(reserved.front());
        } catch (const std::exception&) {
        }
        // A failed reservation is not fatal either: the status asked for below decides whether the
        // model can be used.
        try {
            assets.reserve(locale);
        } catch (const std::exception&) {
        }
    }

    const speech::AssetInventory::Modules modules{module};
    switch (assets.status(modules)) {
        case speech::AssetStatus::installed: return;
        case speech::AssetStatus::unsupported: throw EngineError::languageNotSupported(name);
        // Every other status goes on to the installation request.
        default: break;
    }

    std::unique_ptr<speech::AssetInstallationRequest> request;
    try {
        request = assets.assetInstallationRequest(modules);
    } catch (...) {
        rethrowAsDownloadFailure(std::current_exception());
    }
    // No request means there is nothing to install, which counts as success.
    if (!request) return;

    const std::string line = downloadStatus(name);
    report(progress, 0, line);
    DownloadPoll poll(*request, progress, line, context.downloadPoll);
    try {
        request->downloadAndInstall(stop);
    } catch (...) {
        // Ended before the error leaves, so the caller gets no download line after the failure.
        poll.end();
        rethrowAsDownloadFailure(std::current_exception());
    }
    poll.end();
}

std::vector<TimedWord> words(const speech::TranscriptionResult& result) {
    const double resultStart = finiteOr(result.range.start, 0);
    std::vector<TimedWord> out;
    bool timed = false;
    for (const auto& run : result.runs) {
        const auto& range = run.audioTimeRange;
        if (range && std::isfinite(range->start) && std::isfinite(range->end)) {
            out.push_back(TimedWord{run.text, range->start, range->end});
            timed = true;
        } else if (!out.empty()) {
            out.back().text += run.text;
        } else {
            out.push_back(TimedWord{run.text, resultStart, resultStart});
        }
    }
    if (timed) return out;
    // No run had a time, so what was gathered is dropped and the whole text is spread over the
    // result's range instead. An end that is not finite falls back to the start.
    return Segmenter::splitByText(result.text(), resultStart, finiteOr(result.range.end, resultStart));
}

std::vector<Segment> transcribeFile(const std::filesystem::path& file, const std::string& localeID,
                                    std::optional<Speaker> speaker, const ProgressFn& progress,
                                    std::stop_token stop, const Context& context) {
    speech::SpeechAnalysis& analysis = *context.services.analysis;
    const std::string locale = resolve(localeID, context);
    // Volatile results are off because the collector appends the words of each result and never
    // replaces earlier ones.
    std::shared_ptr<speech::SpeechTranscriber> module =
        analysis.makeTranscriber(locale, speech::TranscriberOptions{.volatileResults = false, .audioTimeRange = true});
    ensureModel(module, locale, progress, stop, context);
    const std::optional<audio::AudioFormat> format = analysis.bestAvailableAudioFormat(*module);
    if (!format) throw EngineError::failed("no audio format for this language");

    double measured = 0;
    try {
        measured = context.duration ? context.duration(file) : 0;
    } catch (const std::exception&) {
        measured = 0;  // an unknown length counts as 1 s
    }
    // At least 1 s, so the division for the progress is never by zero; the share is capped at 1
    // where it is reported.
    const double total = std::max(finiteOr(measured, 0), 1.0);

    std::shared_ptr<speech::SpeechAnalyzer> analyzer = analysis.makeAnalyzer(module);
    auto recognition = std::make_shared<Recognition>();
    // Audio before the start of the volatile range is settled, so that start is how far
    // recognition has got. The handler shares ownership of `recognition`, so it does not depend on
    // this function's locals.
    analyzer->setVolatileRangeChangedHandler(
        [recognition](const speech::AudioTimeRange& range) { recognition->raise(range.start); });
    auto input = std::make_shared<speech::AnalyzerInputStream>();

    // Started before any audio is queued, since the reader's throttle waits for the progress made
    // here.
    Task<std::vector<TimedWord>> collector([module, recognition, progress, total](std::stop_token token) {
        std::vector<TimedWord> collected;
        try {
            while (std::optional<speech::TranscriptionResult> result = module->nextResult(token)) {
                std::vector<TimedWord> found = words(*result);
                collected.insert(collected.end(), std::make_move_iterator(found.begin()),
                                 std::make_move_iterator(found.end()));
                recognition->raise(result->range.end);
                // With 30 s recognised of 120 s this reports 0.25. The mark never falls, so
                // neither does the reported share.
                report(progress, std::min(recognition->upTo() / total, 1.0), kTranscribing);
            }
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            // Recorded for the reader, which may be waiting in throttle() and would otherwise
            // learn of the failure only after the whole file; cancellation is not recorded as a
            // failure.
            recognition->fail(std::current_exception());
            throw;
        }
        return collected;
    });

    // For the early exits from here until the collector's result is awaited: the collector may
    // still be running then, and the input still open.
    auto abandon = [&] { abandonAnalysis(*input, *analyzer, collector); };

    report(progress, 0, kTranscribing);
    try {
        analyzer->start(input);
        context.read(file, *format, [&](const audio::PcmBuffer& buffer, double start) {
            // Checked before copying, so no more audio is queued once the collector has failed.
            if (auto failure = recognition->failure()) std::rethrow_exception(failure);
            std::unique_ptr<audio::PcmBuffer> copy = buffer.copy();
            if (!copy) return;
            // Snaps the start to the nearest multiple of 1/kBufferTimeScale seconds. The throttle
            // below uses the unrounded time.
            const double startTime = std::round(start * kBufferTimeScale) / kBufferTimeScale;
            input->yield(speech::AnalyzerInput{std::move(copy), startTime});
            // The buffer is queued already: the wait holds back the next chunk, not this one.
            recognition->throttle(start, context.lookAhead, context.throttleStep, context.throttleWaits, stop);
        }, stop);
    } catch (...) {
        abandon();
        throw;
    }

    // Closed first, because the finalising below works through to the end of the input.
    input->finish();
    try {
        // A cancelled job need not wait for the analyser to finish the input.
        std::stop_callback onCancel(stop, [&] { analyzer->cancelAndFinishNow(); });
        analyzer->finalizeAndFinishThroughEndOfInput();
    } catch (...) {
        abandon();
        throw;
    }
    // The finalising may return normally after a cancellation, so the token is checked as well.
    if (stop.stop_requested()) {
        abandon();
        throw Cancelled{};
    }

    std::vector<TimedWord> collected;
    {
        // If stop was already requested, the callback runs right here in the constructor;
        // otherwise it runs on the thread that requests the stop. Its scope ends after get(), so
        // it cannot touch the analyser or the collector later.
        std::stop_callback onCancel(stop, [&] {
            analyzer->cancelAndFinishNow();
            collector.cancel();
        });
        collected = collector.get();
    }
    // A stop during the wait may let the collector end normally with only part of the words; they
    // must not pass for a full transcript.
    if (stop.stop_requested()) throw Cancelled{};
    report(progress, 1, kFinished);
    return Segmenter::sentences(collected, speaker);
}

}  // namespace quillora::ModernEngine

namespace quillora::ModernEngine {

// The defaults use the system's services and the real audio tools; each is a replaceable member,
// and transcribeFile() reaches files only through `read` and `duration`.
Context::Context()
    : services(speech::SpeechServices::system()),
      read([](const std::filesystem::path& file, const audio::AudioFormat& format, const Deliver& deliver,
              std::stop_token stop) {
          AudioTools::read(file, format, deliver, {}, [stop] { return stop.stop_requested(); });
      }),
      duration([](const std::filesystem::path& file) { return AudioTools::duration(file); }),
      makeConverter([](const audio::AudioFormat& from, const audio::AudioFormat& to) -> Convert {
          // Held by a shared pointer because a std::function must be copyable; copies of the
          // returned function share one converter. Without a converter the returned function is
          // empty, so callers must test it before the call.
          std::shared_ptr<AudioTools::Converter> converter = AudioTools::Converter::make(from, to);
          if (!converter) return {};
          return [converter](const audio::PcmBuffer& buffer) { return converter->convert(buffer); };
      }) {}

}  // namespace quillora::ModernEngine
