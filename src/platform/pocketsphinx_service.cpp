#include "platform/pocketsphinx_service.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "core/locales.h"
#include "platform/speech_formatter.h"

namespace quillora::speech {

audio::AudioFormat requestFormat() { return audio::AudioFormat{audio::SampleKind::float32, 16000, 1, false}; }

namespace {

constexpr double sampleRate = 16000;
// How much new audio between two partial results.
constexpr std::size_t partialEvery = 4000;  // samples, 0.25 s
// The share of a request's frames, the loudest, whose mean starts the cepstral normalisation.
constexpr double loudShare = 0.4;

RecognitionError error(int code, std::string description) {
    return RecognitionError{std::string(errorDomain), code, std::move(description)};
}

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

// One loaded PocketSphinx decoder.
struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    std::vector<mfcc_t> initialMean;  // the live cepstral mean as loaded
    int frameRate = 100;

    ~Decoder() {
        if (ps) ps_free(ps);
        if (config) cmd_ln_free_r(config);
    }

    static std::unique_ptr<Decoder> load(const SpeechModel& m) {
        silenceLibraryLog();
        auto d = std::make_unique<Decoder>();
        const std::string hmm = m.acousticModel.string(), lm = m.languageModel.string(), dict = m.dictionary.string();
        // Silence removal off: with it on, leading silence shifts the frames and garbles the words.
        // No second (flat-lexicon) pass: it re-searches a whole request at its end, which would
        // delay the last live words by seconds, for no gain in accuracy on our requests.
        d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                dict.c_str(), "-remove_silence", "no", "-fwdflat", "no", nullptr);
        if (!d->config) return nullptr;
        d->ps = ps_init(d->config);
        if (!d->ps) return nullptr;
        d->frameRate = std::max(1, static_cast<int>(cmd_ln_int_r(d->config, "-frate")));
        if (feat_t* feat = ps_get_feat(d->ps); feat && feat->cmn_struct) {
            d->initialMean.resize(static_cast<std::size_t>(feat->cmn_struct->veclen));
            cmn_live_get(feat->cmn_struct, d->initialMean.data());
        }
        return d;
    }

    // Forget everything earlier requests left behind, so a request's words and times do not
    // depend on which decoder it ran on or what that decoder heard before. Resetting the
    // cepstral mean alone is not enough: the Gaussian top-N history and the search keep state
    // across utterances too, and only a reinitialisation clears all of it.
    void reset() {
        ps_reinit(ps, nullptr);
        feat_t* feat = ps_get_feat(ps);
        if (feat && feat->cmn_struct && !initialMean.empty()) cmn_live_set(feat->cmn_struct, initialMean.data());
    }

    // Starts the cepstral mean at that of `audio` itself, as a whole-utterance decoder would:
    // the model's built-in mean fits some recordings badly and garbles their first seconds.
    void prime(const std::vector<int16>& audio) {
        reset();
        feat_t* feat = ps_get_feat(ps);
        fe_t* fe = ps_get_fe(ps);
        if (!feat || !feat->cmn_struct || !fe || audio.empty()) return;
        mfcc_t** cep = nullptr;
        int32 frames = 0;
        fe_start_utt(fe);
        if (fe_process_utt(fe, audio.data(), audio.size(), &cep, &frames) >= 0 && cep && frames > 0) {
            // Only the louder frames count: long silences would pull the mean away from the
            // speech (three seconds of leading silence garble a short sentence).
            std::vector<mfcc_t> energy(static_cast<std::size_t>(frames));
            for (int32 f = 0; f < frames; ++f) energy[static_cast<std::size_t>(f)] = cep[f][0];
            auto cut = energy.begin() + static_cast<std::ptrdiff_t>(energy.size() * (1 - loudShare));
            std::nth_element(energy.begin(), cut, energy.end());
            const mfcc_t floor = *cut;
            const int n = std::min(fe_get_output_size(fe), static_cast<int>(feat->cmn_struct->veclen));
            std::vector<double> sum(static_cast<std::size_t>(n), 0.0);
            std::size_t used = 0;
            for (int32 f = 0; f < frames; ++f) {
                if (cep[f][0] < floor) continue;
                ++used;
                for (int i = 0; i < n; ++i) sum[static_cast<std::size_t>(i)] += cep[f][i];
            }
            std::vector<mfcc_t> mean(initialMean);
            for (int i = 0; i < n && used; ++i)
                mean[static_cast<std::size_t>(i)] = static_cast<mfcc_t>(sum[static_cast<std::size_t>(i)] / used);
            if (used) cmn_live_set(feat->cmn_struct, mean.data());
        }
        if (cep) fe_free_2d(cep);
    }
};

// The library ends the whole process on some damaged model files (it calls exit()), so a
// model is first loaded once in a child process. False when that child did not load it.
bool loadsInChildProcess(const SpeechModel& m) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator can deadlock in a child forked from a busy multi-threaded process.
    (void)m;
    return true;
#endif
    std::fflush(nullptr);  // or the child's exit() would print the parent's pending output again
    const pid_t pid = fork();
    if (pid < 0) return true;  // no child to try it in: load it here
    if (pid == 0) {
        auto d = Decoder::load(m);
        _exit(d ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Loaded decoders of one language, at most `max` at a time.
class DecoderPool {
public:
    DecoderPool(SpeechModel model, std::size_t max, std::size_t keepIdle)
        : model_(std::move(model)), max_(std::max<std::size_t>(1, max)), keepIdle_(keepIdle) {}

    const SpeechModel& model() const { return model_; }

    // Waits for a free decoder (loading one on this thread when the pool may grow). None when
    // stopped or when the model cannot be loaded (then `failure` says why).
    std::unique_ptr<Decoder> acquire(std::stop_token stop, std::optional<RecognitionError>& failure) {
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait(lock, stop, [&] { return broken_ || !idle_.empty() || count_ < max_; })) return nullptr;
            if (broken_) {
                failure = *broken_;
                return nullptr;
            }
            if (!idle_.empty()) {
                auto d = std::move(idle_.back());
                idle_.pop_back();
                return d;
            }
            ++count_;
        }
        auto d = safeToLoad() ? Decoder::load(model_) : nullptr;
        if (!d) {
            std::lock_guard lock(mutex_);
            --count_;
            broken_ = error(ErrorCode::modelUnavailable,
                            "the speech model for " + Locales::displayNameOrID(model_.localeID) +
                                " could not be loaded from " + model_.folder.string());
            failure = *broken_;
            cv_.notify_all();
        }
        return d;
    }

    void release(std::unique_ptr<Decoder> d) {
        std::unique_ptr<Decoder> drop;
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < keepIdle_) {
                idle_.push_back(std::move(d));
            } else {
                --count_;
                drop = std::move(d);
            }
        }
        cv_.notify_one();
        // `drop` frees its decoder here, outside the lock.
    }

private:
    bool safeToLoad() {
        std::lock_guard lock(probeMutex_);
        if (!probed_) probed_ = loadsInChildProcess(model_) ? 1 : -1;
        return probed_ > 0;
    }

    SpeechModel model_;
    std::mutex probeMutex_;
    int probed_ = 0;  // 0: not yet, 1: loads, -1: does not
    std::size_t max_;
    std::size_t keepIdle_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<std::unique_ptr<Decoder>> idle_;
    std::size_t count_ = 0;  // loaded or loading
    std::optional<RecognitionError> broken_;
};

namespace {

class PsRequest : public RecognitionRequest {
public:
    explicit PsRequest(RequestOptions options) : options_(options) {}

    void append(const audio::PcmBuffer& buffer) override {
        if (buffer.format() != requestFormat() || buffer.frameLength() == 0) return;
        const float* in = buffer.floatChannel(0);
        std::vector<int16> samples(buffer.frameLength());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float x = std::isfinite(in[i]) ? std::clamp(in[i], -1.0f, 1.0f) : 0.0f;
            samples[i] = static_cast<int16>(std::lrint(x * 32767.0f));
        }
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            queue_.push_back(std::move(samples));
        }
        cv_.notify_all();
    }

    void endAudio() override {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    }

    const RequestOptions& options() const { return options_; }

    // Takes every queued piece. False when the audio has ended and all was taken, or on stop.
    bool take(std::deque<std::vector<int16>>& out, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait(lock, stop, [&] { return ended_ || !queue_.empty(); })) return false;
        if (queue_.empty()) return false;
        out.swap(queue_);
        return true;
    }

    // All of the audio, when it has ended already (a file's chunk).
    bool takeIfComplete(std::vector<int16>& out) {
        std::lock_guard lock(mutex_);
        if (!ended_) return false;
        for (auto& piece : queue_) out.insert(out.end(), piece.begin(), piece.end());
        queue_.clear();
        return true;
    }

    bool claim() { return !started_.exchange(true); }

private:
    RequestOptions options_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::vector<int16>> queue_;
    bool ended_ = false;
    std::atomic<bool> started_{false};
};

class PsTask : public RecognitionTask {
public:
    template <class F>
    explicit PsTask(F&& run) : worker_(std::forward<F>(run)) {}
    ~PsTask() override = default;  // the jthread asks the worker to stop and joins it
    void cancel() override { worker_.request_stop(); }

private:
    std::jthread worker_;
};

void decode(const std::shared_ptr<DecoderPool>& pool, const std::shared_ptr<PsRequest>& request,
            const std::string& localeID, const ResultHandler& handler, std::stop_token stop) {
    auto fail = [&](const RecognitionError& e) { handler(nullptr, &e); };
    const auto cancelled = error(ErrorCode::cancelled, "Recognition was cancelled.");

    std::optional<RecognitionError> failure;
    auto decoder = pool->acquire(stop, failure);
    if (!decoder) return fail(failure ? *failure : cancelled);

    ps_decoder_t* ps = decoder->ps;
    std::vector<int16> whole;
    const bool complete = request->takeIfComplete(whole);
    if (complete)
        decoder->prime(whole);
    else
        decoder->reset();
    // A fresh stream per request: frame times count from this request's first sample.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) {
        pool->release(std::move(decoder));
        return fail(error(ErrorCode::decodingFailed, "the speech recogniser could not start"));
    }

    std::size_t processed = 0, hypAt = 0;
    std::string lastPartial;
    bool failed = false;
    auto process = [&](const int16* data, std::size_t n) {
        if (ps_process_raw(ps, data, n, FALSE, FALSE) < 0) failed = true;
        processed += n;
    };
    // Audio that is all there is decoded in blocks, so a cancellation is heard between them.
    constexpr std::size_t block = 4096;
    for (std::size_t at = 0; complete && at < whole.size() && !failed && !stop.stop_requested(); at += block)
        process(whole.data() + at, std::min(block, whole.size() - at));

    std::deque<std::vector<int16>> pieces;
    while (!complete && !failed && request->take(pieces, stop)) {
        for (auto& piece : pieces)
            if (!failed) process(piece.data(), piece.size());
        pieces.clear();
        if (!failed && request->options().shouldReportPartialResults && processed - hypAt >= partialEvery) {
            hypAt = processed;
            int32 score = 0;
            const char* hyp = ps_get_hyp(ps, &score);
            std::string text = SpeechFormatter::formatPartial(hyp ? hyp : "", localeID);
            if (!text.empty() && text != lastPartial) {
                lastPartial = text;
                RecognitionResult partial{Transcription{text, {}}, false};
                handler(&partial, nullptr);
            }
        }
    }
    ps_end_utt(ps);
    if (stop.stop_requested()) {
        pool->release(std::move(decoder));
        return fail(cancelled);
    }
    if (failed) {
        pool->release(std::move(decoder));
        return fail(error(ErrorCode::decodingFailed, "the speech recogniser could not process the audio"));
    }

    std::vector<TranscriptionSegment> words;
    const double rate = decoder->frameRate;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
        std::string word = SpeechFormatter::cleanWord(ps_seg_word(seg) ? ps_seg_word(seg) : "");
        if (word.empty()) continue;
        int sf = 0, ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        words.push_back({std::move(word), sf / rate, std::max(0, ef - sf + 1) / rate});
    }
    pool->release(std::move(decoder));

    if (words.empty()) return fail(error(ErrorCode::noSpeech, "No speech was detected."));
    if (request->options().addsPunctuation) words = SpeechFormatter::format(std::move(words), localeID);
    RecognitionResult result{Transcription{SpeechFormatter::join(words), std::move(words)}, true};
    handler(&result, nullptr);
}

class PsRecognizer : public Recognizer {
public:
    PsRecognizer(std::string localeID, std::shared_ptr<DecoderPool> pool)
        : localeID_(std::move(localeID)), pool_(std::move(pool)) {}

    std::string localeID() const override { return localeID_; }
    bool supportsOnDeviceRecognition() const override { return true; }

    std::shared_ptr<RecognitionRequest> makeRequest(const RequestOptions& options) override {
        return std::make_shared<PsRequest>(options);
    }

    std::unique_ptr<RecognitionTask> start(std::shared_ptr<RecognitionRequest> request,
                                           ResultHandler handler) override {
        auto ps = std::dynamic_pointer_cast<PsRequest>(request);
        if (!ps || !ps->claim()) {
            // Not one of ours, or started before: end at once, as a failed recognition.
            return std::make_unique<PsTask>([handler](std::stop_token) {
                auto e = error(ErrorCode::decodingFailed, "the recognition request cannot be started");
                handler(nullptr, &e);
            });
        }
        return std::make_unique<PsTask>([pool = pool_, ps, id = localeID_, handler](std::stop_token stop) {
            decode(pool, ps, id, handler, stop);
        });
    }

    std::optional<RecognitionError> warmUp() override {
        std::optional<RecognitionError> failure;
        if (auto d = pool_->acquire(std::stop_token{}, failure)) pool_->release(std::move(d));
        return failure;
    }

private:
    std::string localeID_;
    std::shared_ptr<DecoderPool> pool_;
};

}  // namespace

PocketSphinxService::PocketSphinxService() : PocketSphinxService(Options{}) {}

PocketSphinxService::PocketSphinxService(Options options) : options_(std::move(options)) {
    if (options_.maxDecoders == 0) options_.maxDecoders = std::max(1u, std::thread::hardware_concurrency());
}

PocketSphinxService::~PocketSphinxService() = default;

Authorization PocketSphinxService::authorizationStatus() { return options_.authorization; }

void PocketSphinxService::requestAuthorization(std::function<void(Authorization)> done) { done(options_.answer); }

std::vector<std::string> PocketSphinxService::supportedLocales() {
    std::vector<std::string> ids;
    for (const auto& [id, model] : SpeechModels::find(options_.roots)) ids.push_back(id);
    return ids;
}

std::shared_ptr<Recognizer> PocketSphinxService::makeRecognizer(const std::string& localeID) {
    const std::string id = Locales::normalize(localeID);
    auto models = SpeechModels::find(options_.roots);
    auto it = models.find(id);
    if (it == models.end()) return nullptr;
    std::lock_guard lock(mutex_);
    auto& pool = pools_[id];
    if (!pool || pool->model() != it->second)
        pool = std::make_shared<DecoderPool>(it->second, options_.maxDecoders, options_.keepIdle);
    return std::make_shared<PsRecognizer>(id, pool);
}

std::shared_ptr<RecognizerService> systemRecognizerService() {
    static auto service = std::make_shared<PocketSphinxService>();
    return service;
}

}  // namespace quillora::speech
