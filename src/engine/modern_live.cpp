/*
 * Runs live transcription as a pipeline of two threads around one analysis. Buffers from append()
 * pass through the pending_ queue to the feeder and on to the analyser's input, while the
 * collector gathers final words and reports after each result. prepare() has to succeed before
 * audio is accepted; finish() then closes the stages in the order the audio flows, so that queued
 * sound still reaches the transcript. The state shared between callers and threads sits under one
 * mutex, which is released before joins, analyser calls and the update callback.
 */
#include "engine/modern_live.h"

#include <chrono>
#include <utility>

#include "core/segmenter.h"
#include "engine/audio_tools.h"
#include "engine/engine_error.h"

namespace quillora {

ModernLive::ModernLive(std::string localeID, std::optional<Speaker> speaker, UpdateFn onUpdate,
                       ModernEngine::Context context)
    : localeID_(std::move(localeID)),
      speaker_(speaker),
      onUpdate_(std::move(onUpdate)),
      context_(std::move(context)) {}

ModernLive::~ModernLive() { tearDown(); }

// Steps that can throw work on locals, and members are set only at the end. After a failed
// prepare(), append() therefore still ignores buffers and finish() finds no analyser to wait for.
void ModernLive::prepare(const ProgressFn& progress, std::stop_token stop) {
    speech::SpeechAnalysis& analysis = *context_.services.analysis;
    const std::string locale = ModernEngine::resolve(localeID_, context_);
    std::shared_ptr<speech::SpeechTranscriber> module =
        analysis.makeTranscriber(locale, speech::TranscriberOptions{.volatileResults = true, .audioTimeRange = true});
    ModernEngine::ensureModel(module, locale, progress, stop, context_);
    const std::optional<audio::AudioFormat> format = analysis.bestAvailableAudioFormat(*module);
    if (!format) throw EngineError::failed("no audio format");
    // Without a converter the record-format copies are fed as they are.
    ModernEngine::Context::Convert convert =
        context_.makeConverter ? context_.makeConverter(AudioTools::recordFormat(), *format) : ModernEngine::Context::Convert{};
    std::shared_ptr<speech::SpeechAnalyzer> analyzer = analysis.makeAnalyzer(module);
    auto input = std::make_shared<speech::AnalyzerInputStream>();

    // Already reading when the analysis starts. The task uses this object, so a failed start has
    // to end and join it before the exception leaves.
    Task<void> collector([this, module](std::stop_token token) { collect(module, token); });
    try {
        analyzer->start(input);
    } catch (...) {
        ModernEngine::abandonAnalysis(*input, *analyzer, collector);
        throw;
    }

    // Held until the feeder exists and accepting_ is set, so a concurrent finish() sees either the
    // whole pipeline or none of it. In the second case ended_ is already true here.
    std::unique_lock lock(mutex_);
    analyzer_ = std::move(analyzer);
    input_ = std::move(input);
    convert_ = std::move(convert);
    collector_ = std::move(collector);
    if (ended_) {
        // finish() came first: nothing will be fed.
        lock.unlock();
        // tearDown() locks the same non-recursive mutex, hence the unlock before it.
        tearDown();
        return;
    }
    feeder_ = Task<void>([this](std::stop_token token) { feed(token); });
    accepting_ = true;
}

void ModernLive::append(const audio::PcmBuffer& buffer) {
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return;
    }
    // Copied outside the lock: the lender reuses its buffer after this call.
    std::unique_ptr<audio::PcmBuffer> copy = buffer.copy();
    if (!copy) return;
    {
        // Checked again because finish() may have run during the copy; a buffer queued now could
        // arrive after the feeder's last drain.
        std::lock_guard lock(mutex_);
        if (!accepting_) return;
        pending_.push_back(std::move(copy));
    }
    changed_.notify_all();
}

void ModernLive::feed(std::stop_token stop) {
    while (true) {
        std::deque<std::unique_ptr<audio::PcmBuffer>> batch;
        {
            std::unique_lock lock(mutex_);
            // The wait gives false only when a stop is requested while the queue is empty and
            // ended_ is unset. Buffers already queued are still fed after a stop.
            if (!changed_.wait(lock, stop, [&] { return !pending_.empty() || ended_; })) return;
            if (pending_.empty()) return;  // ended and drained
            // Taking the whole queue at once keeps the order and lets append() go on queueing
            // during conversion.
            batch.swap(pending_);
        }
        for (auto& buffer : batch) {
            std::shared_ptr<const audio::PcmBuffer> out;
            if (convert_) {
                try {
                    out = convert_(*buffer);
                } catch (const std::exception&) {
                    // a buffer that cannot be converted is dropped; the next ones still go in
                }
            } else {
                out = std::move(buffer);
            }
            if (out && out->frameLength() > 0) input_->yield(speech::AnalyzerInput{std::move(out), std::nullopt});
        }
    }
}

// Final words accumulate in words_, while volatile text goes out with one update and is never
// stored. After a final "one two" and a volatile "three", the update carries segments of two words
// plus "three"; once "three" is final, it carries three words and empty text. An exception from
// onUpdate_ also ends the loop and marks the stream as failed.
void ModernLive::collect(const std::shared_ptr<speech::SpeechTranscriber>& module, std::stop_token stop) {
    try {
        while (std::optional<speech::TranscriptionResult> result = module->nextResult(stop)) {
            std::string volatileText;
            std::vector<TimedWord> found;
            if (result->isFinal) {
                found = ModernEngine::words(*result);
            } else {
                volatileText = result->text();
            }
            std::vector<TimedWord> snapshot;
            {
                std::lock_guard lock(mutex_);
                words_.insert(words_.end(), found.begin(), found.end());
                // Copied so that segmenting and the callback run unlocked. All words so far are
                // segmented again, since a new word can change the last sentence.
                snapshot = words_;
            }
            std::vector<Segment> segments = Segmenter::sentences(snapshot, speaker_);
            if (onUpdate_) onUpdate_(segments, volatileText);
        }
    } catch (const Cancelled&) {
        // finish() gave up waiting; it reports the transcript as incomplete itself.
    } catch (...) {
        std::lock_guard lock(mutex_);
        streamFailed_ = true;
    }
}

LiveResult ModernLive::finish() {
    // One deadline covers both timed waits, and draining the feeder uses it up too. With 20 s, a 3
    // s drain and 5 s of finalising leave the collector 12 s.
    const auto deadline = std::chrono::steady_clock::now() + context_.liveFinishTimeout;
    std::shared_ptr<speech::SpeechAnalyzer> analyzer;
    std::shared_ptr<speech::AnalyzerInputStream> input;
    {
        std::unique_lock lock(mutex_);
        if (finishing_) {
            // A second caller shares the first one's result.
            changed_.wait(lock, [&] { return finished_.has_value(); });
            return *finished_;
        }
        finishing_ = true;
        ended_ = true;
        accepting_ = false;
        analyzer = analyzer_;
        input = input_;
    }
    changed_.notify_all();

    bool complete = true;
    if (feeder_.valid()) feeder_.get();  // queued audio goes in before the end of input
    if (input) input->finish();
    if (analyzer) {
        // Runs as its own task so that the wait for it can time out; the captured pointer keeps
        // the analyser alive meanwhile.
        Task<void> finalize([analyzer](std::stop_token) { analyzer->finalizeAndFinishThroughEndOfInput(); });
        if (!finalize.waitFor(deadline - std::chrono::steady_clock::now())) {
            complete = false;
            analyzer->cancelAndFinishNow();
        }
        try {
            finalize.get();
        } catch (...) {
            complete = false;  // the last results of the input may be missing
        }
        // Joined before the words are read below, so no result is added after the snapshot.
        if (collector_.valid()) {
            if (!collector_.waitFor(deadline - std::chrono::steady_clock::now())) {
                complete = false;
                analyzer->cancelAndFinishNow();
                collector_.cancel();
            }
            collector_.get();
        }
    }

    std::vector<TimedWord> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (streamFailed_) complete = false;
        snapshot = words_;
    }
    LiveResult result{Segmenter::sentences(snapshot, speaker_), complete};
    {
        std::lock_guard lock(mutex_);
        finished_ = result;
    }
    changed_.notify_all();
    return result;
}

// Unlike finish(), this cancels the analyser without finalising, so outstanding results are lost.
// Both threads use this object and are joined before its members go away, without the mutex, which
// they need in order to end.
void ModernLive::tearDown() {
    std::shared_ptr<speech::SpeechAnalyzer> analyzer;
    std::shared_ptr<speech::AnalyzerInputStream> input;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        accepting_ = false;
        analyzer = analyzer_;
        input = input_;
    }
    changed_.notify_all();
    feeder_.cancel();
    if (feeder_.valid()) feeder_.get();
    if (input) input->finish();
    if (analyzer) analyzer->cancelAndFinishNow();
    collector_.cancel();
    if (collector_.valid()) collector_.get();
}

}  // namespace quillora
