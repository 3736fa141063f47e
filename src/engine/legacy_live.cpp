#include "engine/legacy_live.h"

#include <algorithm>

#include "core/segmenter.h"
#include "engine/engine.h"
#include "engine/engine_error.h"
#include "engine/legacy_engine.h"
#include "engine/shared_value.h"
#include "platform/task.h"

namespace quillora {

struct LegacyLive::RequestState {
    double offset = 0;
    SharedValue<bool> ended{false};  // the request's end is counted exactly once
    std::vector<TimedWord> partialWords;  // the latest partial result's words (stateMutex_)
};

LegacyLive::LegacyLive(std::string localeID, std::optional<Speaker> speaker, UpdateFn onUpdate)
    : LegacyLive(std::move(localeID), speaker, std::move(onUpdate), Options{}) {}

LegacyLive::LegacyLive(std::string localeID, std::optional<Speaker> speaker, UpdateFn onUpdate, Options options)
    : localeID_(std::move(localeID)),
      speaker_(speaker),
      onUpdate_(std::move(onUpdate)),
      options_(std::move(options)),
      gate_([this] {
          auto g = options_.gate;
          g.sampleRate = LegacyEngine::format().sampleRate;
          return g;
      }()) {
    if (!options_.service) options_.service = speech::systemRecognizerService();
}

LegacyLive::~LegacyLive() {
    stopFeeding();
    endTasks();
}

void LegacyLive::prepare(const ProgressFn&, std::stop_token stop) {
    Engine::ensureLegacyPermission(*options_.service, stop);
    auto recognizer = LegacyEngine::recognizer(localeID_, *options_.service);
    // Loads the language's model now, so a damaged one is reported here, not lost later. The
    // decoder stays this transcriber's own: a stream must not wait for files or other streams.
    auto failure = recognizer->reserve(stop);
    throwIfCancelled(stop);
    if (failure) throw EngineError::failed(failure->description);
    if (feeder_.joinable() || recognizer_) return;  // prepared before

    recognizer_ = std::move(recognizer);
    converter_ = AudioTools::Converter::make(AudioTools::recordFormat(), LegacyEngine::format());
    if (!converter_) {
        // No audio can reach the recogniser: the recording goes on, its transcript is not complete.
        std::lock_guard lock(stateMutex_);
        incomplete_ = true;
        return;
    }
    {
        std::lock_guard lock(queueMutex_);
        accepting_ = true;
    }
    feeder_ = std::jthread([this](std::stop_token s) { feed(s); });
}

void LegacyLive::append(const audio::PcmBuffer& buffer) {
    {
        std::lock_guard lock(queueMutex_);
        if (!accepting_ || ended_) return;
    }
    auto copy = buffer.copy();  // the caller reuses its buffer
    if (!copy) return;
    {
        std::lock_guard lock(queueMutex_);
        if (!accepting_ || ended_) return;
        queue_.push_back(std::move(copy));
    }
    queueCv_.notify_one();
}

void LegacyLive::feed(std::stop_token stop) {
    std::deque<std::unique_ptr<audio::PcmBuffer>> batch;
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, stop, [&] { return ended_ || !queue_.empty(); });
            batch.swap(queue_);
            last = ended_ || stop.stop_requested();
        }
        for (const auto& buffer : batch)
            if (auto converted = converter_->convert(*buffer)) take(*converted);
        batch.clear();
        if (last) {
            if (request_) {
                held_.insert(held_.end(), carry_.begin(), carry_.end());
                send(held_.data(), held_.size());
            }
            endRequest();
            return;
        }
    }
}

void LegacyLive::take(const audio::PcmBuffer& converted) {
    const float* in = converted.floatChannel(0);
    if (!in) return;
    carry_.insert(carry_.end(), in, in + converted.frameLength());
    const double rate = LegacyEngine::format().sampleRate;
    const std::size_t n = gate_.frameLength();
    const auto preRollMax = static_cast<std::size_t>(options_.preRollSeconds * rate);
    const auto tailMax = static_cast<std::size_t>(options_.tailSeconds * rate);
    auto keepPreRoll = [&] {
        if (preRoll_.size() > preRollMax)
            preRoll_.erase(preRoll_.begin(), preRoll_.begin() + static_cast<std::ptrdiff_t>(preRoll_.size() - preRollMax));
    };
    std::size_t at = 0;
    for (; at + n <= carry_.size(); at += n) {
        const float* frame = carry_.data() + at;
        const auto change = gate_.frame(frame);
        if (change == SpeechGate::Change::started) {
            // The utterance begins with the audio just before the speech was recognised as such.
            startRequest(fed_ - static_cast<double>(preRoll_.size()) / rate);
            outgoing_.insert(outgoing_.end(), preRoll_.begin(), preRoll_.end());
            preRoll_.clear();
        }
        if (!request_) {
            preRoll_.insert(preRoll_.end(), frame, frame + n);
            keepPreRoll();
        } else if (gate_.loud()) {
            outgoing_.insert(outgoing_.end(), held_.begin(), held_.end());
            held_.clear();
            outgoing_.insert(outgoing_.end(), frame, frame + n);
        } else {
            // A pause: heard by the decoder only if speech follows, or only its start if it
            // turns out to end the utterance.
            held_.insert(held_.end(), frame, frame + n);
        }
        fed_ += static_cast<double>(n) / rate;
        if (change == SpeechGate::Change::ended) {
            const std::size_t tail = std::min(tailMax, held_.size());
            outgoing_.insert(outgoing_.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(tail));
            send(outgoing_.data(), outgoing_.size());
            outgoing_.clear();
            endRequest();
            preRoll_.assign(held_.begin() + static_cast<std::ptrdiff_t>(tail), held_.end());
            keepPreRoll();
            held_.clear();
        } else if (request_ && fed_ - requestStart_ >= options_.requestSeconds) {
            // Speech without an ending pause: the request is cut, the next goes on at once.
            outgoing_.insert(outgoing_.end(), held_.begin(), held_.end());
            held_.clear();
            send(outgoing_.data(), outgoing_.size());
            outgoing_.clear();
            endRequest();
            startRequest(fed_);
        }
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
    if (request_ && !outgoing_.empty()) send(outgoing_.data(), outgoing_.size());
    outgoing_.clear();
}

void LegacyLive::send(const float* samples, std::size_t count) {
    if (!request_ || count == 0) return;
    auto buffer = audio::PcmBuffer::make(LegacyEngine::format(), static_cast<std::uint32_t>(count));
    if (!buffer) return;
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    std::copy_n(samples, count, buffer->floatChannel(0));
    request_->append(*buffer);
}

void LegacyLive::endRequest() {
    if (!request_) return;
    request_->endAudio();
    request_.reset();
}

void LegacyLive::startRequest(double offset) {
    request_ = recognizer_->makeRequest(speech::RequestOptions{true, true, true});
    auto state = std::make_shared<RequestState>();
    state->offset = offset;
    requestStart_ = offset;
    {
        std::lock_guard lock(stateMutex_);
        ++pending_;
    }
    auto task = recognizer_->start(request_, [this, state](const speech::RecognitionResult* result,
                                                           const speech::RecognitionError* error) {
        onResult(state, result, error);
    });
    decltype(tasks_) over;
    {
        std::lock_guard lock(tasksMutex_);
        // Tasks that have ended are let go here, so a long recording does not pile them up.
        auto keep = std::stable_partition(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.first->ended.get(); });
        std::move(keep, tasks_.end(), std::back_inserter(over));
        tasks_.erase(keep, tasks_.end());
        tasks_.emplace_back(state, std::move(task));
    }
    // `over` waits for their threads here, outside every lock.
}

void LegacyLive::onResult(const std::shared_ptr<RequestState>& state, const speech::RecognitionResult* result,
                          const speech::RecognitionError* error) {
    if (result && !result->isFinal) {
        std::vector<Segment> segments;
        {
            std::lock_guard lock(stateMutex_);
            if (!result->bestTranscription.segments.empty())
                state->partialWords = LegacyEngine::words(result->bestTranscription, state->offset);
            segments = segments_;
        }
        if (onUpdate_) onUpdate_(segments, result->bestTranscription.formattedString);
        return;
    }
    if (result) {
        auto words = LegacyEngine::words(result->bestTranscription, state->offset);
        std::vector<Segment> segments;
        {
            std::lock_guard lock(stateMutex_);
            // Requests may end out of order; a stable merge keeps the list in start order.
            const auto mid = static_cast<std::ptrdiff_t>(words_.size());
            words_.insert(words_.end(), words.begin(), words.end());
            std::inplace_merge(words_.begin(), words_.begin() + mid, words_.end(),
                               [](const TimedWord& a, const TimedWord& b) { return a.start < b.start; });
            state->partialWords.clear();
            segments_ = Segmenter::sentences(words_, speaker_);
            segments = segments_;
        }
        if (onUpdate_) onUpdate_(segments, "");
    } else if (!error) {
        return;
    }
    if (state->ended.exchange(true)) return;
    {
        std::lock_guard lock(stateMutex_);
        --pending_;
        state->partialWords.clear();
        if (error && !LegacyEngine::isSilence(*error)) incomplete_ = true;
    }
    stateCv_.notify_all();
}

void LegacyLive::stopFeeding() {
    {
        std::lock_guard lock(queueMutex_);
        ended_ = true;
    }
    queueCv_.notify_all();
    if (feeder_.joinable()) feeder_.join();  // it ends the last request's audio
}

void LegacyLive::endTasks() {
    decltype(tasks_) tasks;
    {
        std::lock_guard lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.second->cancel();
    tasks.clear();  // waits until no handler runs any more
}

LiveResult LegacyLive::finish() {
    std::lock_guard finishing(finishMutex_);  // a second caller waits and gets the same result
    if (finished_) return *finished_;

    stopFeeding();
    LiveResult result;
    std::vector<TimedWord> words;
    std::vector<std::shared_ptr<RequestState>> states;
    {
        std::lock_guard lock(tasksMutex_);
        for (const auto& t : tasks_) states.push_back(t.first);
    }
    {
        std::unique_lock lock(stateMutex_);
        stateCv_.wait_for(lock, options_.finishWait, [&] { return pending_ == 0; });
        result.complete = recognizer_ && pending_ == 0 && !incomplete_;
        words = words_;
        // Requests that fell behind keep what they had recognised so far.
        if (pending_ > 0) {
            for (const auto& state : states)
                words.insert(words.end(), state->partialWords.begin(), state->partialWords.end());
            std::stable_sort(words.begin(), words.end(),
                             [](const TimedWord& a, const TimedWord& b) { return a.start < b.start; });
        }
    }
    result.segments = Segmenter::sentences(words, speaker_);
    // Requests still running contribute nothing; they are cancelled and waited for, so no
    // update arrives after finish() has returned.
    endTasks();
    finished_ = result;
    return result;
}

}  // namespace quillora
