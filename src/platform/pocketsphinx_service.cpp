#include "platform/pocketsphinx_service.h"

#include "platform/pocketsphinx.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "core/locales.h"
#include "platform/model_copy.h"
#include "platform/speech_formatter.h"

namespace quillora::speech {

audio::AudioFormat requestFormat() { return audio::AudioFormat{audio::SampleKind::float32, 16000, 1, false}; }

namespace {

constexpr double sampleRate = 16000;
// How much new audio between two partial results.
constexpr std::size_t partialEvery = 4000;  // samples, 0.25 s
// How much audio between two reports of progress alone.
constexpr std::size_t progressEvery = 8000;  // samples, 0.5 s
// The share of a request's frames, the loudest, whose mean starts the cepstral normalisation.
constexpr double loudShare = 0.4;

// A live decoder's search keeps at most this many HMMs and distinct word exits per frame. With
// the library's defaults (30,000 HMMs, every exit) one stream of speech costs about a third of a
// processor; these caps take about half of the search's work away for one word in a hundred
// (on the recordings that come with the model). File transcriptions keep the full search.
constexpr const char* liveSearch[] = {"-maxhmmpf", "3000", "-maxwpf", "10"};

RecognitionError error(int code, std::string description) {
    return RecognitionError{std::string(errorDomain), code, std::move(description)};
}

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { sphinx::err_set_logfp(nullptr); });
}

// One loaded PocketSphinx decoder.
struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    std::vector<mfcc_t> initialMean;  // the live cepstral mean as loaded
    int frameRate = 100;
    std::shared_ptr<const ModelCopy> copy;  // the files it reads; outlives `ps`
    // Its last request was a stream that ended well, and it has stayed with the one recogniser
    // that ran it: the next stream of that recogniser may go on from its state.
    bool streamed = false;
    bool fresh = true;  // as loaded: nothing to forget yet

    ~Decoder() {
        if (ps) sphinx::ps_free(ps);
        if (config) sphinx::cmd_ln_free_r(config);
    }

    static std::unique_ptr<Decoder> load(const std::shared_ptr<const ModelCopy>& copy, bool live = false) {
        auto d = load(copy->model(), live);
        if (d) d->copy = copy;
        return d;
    }

    // `live`: for a live transcriber's own decoder, whose search is narrowed (see liveSearch).
    static std::unique_ptr<Decoder> load(const SpeechModel& m, bool live = false) {
        try {
            sphinx::library.load();
        } catch (const LibraryUnavailable&) {
            return nullptr;  // said by the caller's `unavailable`
        }
        silenceLibraryLog();
        auto d = std::make_unique<Decoder>();
        const std::string hmm = m.acousticModel.string(), lm = m.languageModel.string(), dict = m.dictionary.string();
        // Silence removal off: with it on, leading silence shifts the frames and garbles the words.
        // No second (flat-lexicon) pass: it re-searches a whole request at its end, which would
        // delay the last live words by seconds, for no gain in accuracy on our requests.
        std::vector<std::string> args{"-hmm", hmm, "-lm", lm, "-dict", dict, "-remove_silence", "no", "-fwdflat", "no"};
        if (live) args.insert(args.end(), std::begin(liveSearch), std::end(liveSearch));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        d->config = sphinx::cmd_ln_parse_r(nullptr, sphinx::ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
        if (!d->config) return nullptr;
        d->ps = sphinx::ps_init(d->config);
        if (!d->ps) return nullptr;
        d->frameRate = std::max(1, static_cast<int>(sphinx::cmd_ln_int_r(d->config, "-frate")));
        if (feat_t* feat = sphinx::ps_get_feat(d->ps); feat && feat->cmn_struct) {
            d->initialMean.resize(static_cast<std::size_t>(feat->cmn_struct->veclen));
            sphinx::cmn_live_get(feat->cmn_struct, d->initialMean.data());
        }
        return d;
    }

    // Forget everything earlier requests left behind, so a request's words and times do not
    // depend on which decoder it ran on or what that decoder heard before. Resetting the
    // cepstral mean alone is not enough: the Gaussian top-N history and the search keep state
    // across utterances too, and only a reinitialisation clears all of it.
    // False when the model's copy is no longer there to be read (then the decoder is unusable).
    bool intact() const { return !copy || copy->intact(); }

    bool reset() {
        if (!intact()) return false;
        if (std::exchange(fresh, false)) return true;
        if (sphinx::ps_reinit(ps, nullptr) < 0) return false;
        feat_t* feat = sphinx::ps_get_feat(ps);
        if (feat && feat->cmn_struct && !initialMean.empty()) sphinx::cmn_live_set(feat->cmn_struct, initialMean.data());
        return true;
    }

    // Starts the cepstral mean at that of `audio` itself, as a whole-utterance decoder would:
    // the model's built-in mean fits some recordings badly and garbles their first seconds.
    bool prime(const std::vector<int16>& audio) {
        if (!reset()) return false;
        feat_t* feat = sphinx::ps_get_feat(ps);
        fe_t* fe = sphinx::ps_get_fe(ps);
        if (!feat || !feat->cmn_struct || !fe || audio.empty()) return true;
        mfcc_t** cep = nullptr;
        int32 frames = 0;
        sphinx::fe_start_utt(fe);
        if (sphinx::fe_process_utt(fe, audio.data(), audio.size(), &cep, &frames) >= 0 && cep && frames > 0) {
            // Only the louder frames count: long silences would pull the mean away from the
            // speech (three seconds of leading silence garble a short sentence). Frames of
            // digital silence (a track's filled gaps, an idle output) never count: when they
            // outnumber the speech they reach into the louder share, the same value each.
            const auto shift = static_cast<std::size_t>(sampleRate) / static_cast<std::size_t>(frameRate);
            std::vector<std::size_t> nonZero(audio.size() + 1, 0);  // before each sample
            for (std::size_t i = 0; i < audio.size(); ++i) nonZero[i + 1] = nonZero[i] + (audio[i] != 0);
            const auto digitalSilence = [&](int32 f) {
                const std::size_t from = std::min(audio.size(), static_cast<std::size_t>(f) * shift);
                const std::size_t to = std::min(audio.size(), from + 3 * shift);  // beyond its window
                return nonZero[to] == nonZero[from];
            };
            std::vector<mfcc_t> energy(static_cast<std::size_t>(frames));
            for (int32 f = 0; f < frames; ++f) energy[static_cast<std::size_t>(f)] = cep[f][0];
            auto cut = energy.begin() + static_cast<std::ptrdiff_t>(energy.size() * (1 - loudShare));
            std::nth_element(energy.begin(), cut, energy.end());
            const mfcc_t floor = *cut;
            const int n = std::min(sphinx::fe_get_output_size(fe), static_cast<int>(feat->cmn_struct->veclen));
            std::vector<double> sum(static_cast<std::size_t>(n), 0.0);
            std::size_t used = 0;
            for (int32 f = 0; f < frames; ++f) {
                if (cep[f][0] < floor || digitalSilence(f)) continue;
                ++used;
                for (int i = 0; i < n; ++i) sum[static_cast<std::size_t>(i)] += cep[f][i];
            }
            std::vector<mfcc_t> mean(initialMean);
            for (int i = 0; i < n && used; ++i)
                mean[static_cast<std::size_t>(i)] = static_cast<mfcc_t>(sum[static_cast<std::size_t>(i)] / used);
            if (used) sphinx::cmn_live_set(feat->cmn_struct, mean.data());
        }
        if (cep) sphinx::fe_free_2d(cep);
        return true;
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
    // Opened here, not in the child: a child of a threaded process should only do what it must.
    try {
        sphinx::library.load();
    } catch (const LibraryUnavailable&) {
        return true;  // the load here fails and says why
    }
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

// Where a request gets its decoder from, and gives it back to (`reusable` false: drop it).
class DecoderSource {
public:
    virtual ~DecoderSource() = default;
    // Waits for a decoder. None when stopped or when the model cannot be loaded (then
    // `failure` says why).
    virtual std::unique_ptr<Decoder> acquire(std::stop_token stop, std::optional<RecognitionError>& failure) = 0;
    virtual void release(std::unique_ptr<Decoder> d, bool reusable) = 0;
};

// Loaded decoders of one language, at most `max` at a time, all reading one checked copy of the
// model. The user's files are looked at before every request: when they changed, a new copy is
// made and tried in a child process first, so a model removed, replaced or damaged at any time
// fails the request instead of the process, and a model that failed is tried again once its
// files change.
class DecoderPool : public DecoderSource {
public:
    DecoderPool(SpeechModel model, std::filesystem::path cache, std::size_t max, std::size_t keepIdle, double slowdown)
        : model_(std::move(model)),
          cache_(std::move(cache)),
          max_(std::max<std::size_t>(1, max)),
          keepIdle_(keepIdle),
          slowdown_(slowdown) {}

    const SpeechModel& model() const { return model_; }
    double slowdown() const { return slowdown_; }

    std::unique_ptr<Decoder> acquire(std::stop_token stop, std::optional<RecognitionError>& failure) override {
        if (stop.stop_requested()) return nullptr;
        auto copy = current(stop, failure);
        if (!copy) return nullptr;
        std::vector<std::unique_ptr<Decoder>> stale;  // freed after the lock is let go
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (!cv_.wait(lock, stop, [&] { return !idle_.empty() || count_ < max_; })) return nullptr;
                if (idle_.empty()) break;
                auto d = std::move(idle_.back());
                idle_.pop_back();
                if (d->copy == copy) return d;
                stale.push_back(std::move(d));  // loaded from files that have changed since
                --count_;
            }
            ++count_;
        }
        auto d = Decoder::load(copy);
        if (!d) {
            {
                std::lock_guard lock(mutex_);
                --count_;
            }
            cv_.notify_all();
            failure = unavailable();
        }
        return d;
    }

    void release(std::unique_ptr<Decoder> d, bool reusable) override {
        std::unique_ptr<Decoder> drop;
        {
            std::lock_guard lock(mutex_);
            if (reusable && d->copy == current_ && idle_.size() < keepIdle_) {
                d->streamed = false;  // the next user may be another recogniser
                idle_.push_back(std::move(d));
            } else {
                --count_;
                drop = std::move(d);
            }
        }
        cv_.notify_one();
        // `drop` frees its decoder here, outside the lock.
    }

    // A decoder outside the pool's count, for a recogniser that keeps one of its own.
    std::unique_ptr<Decoder> loadOwn(std::stop_token stop, std::optional<RecognitionError>& failure) {
        auto copy = current(stop, failure);
        if (!copy) return nullptr;
        auto d = Decoder::load(copy, true);
        if (!d) failure = unavailable();
        return d;
    }

private:
    RecognitionError unavailable() const {
        try {
            sphinx::library.load();
        } catch (const LibraryUnavailable& e) {
            return error(ErrorCode::modelUnavailable, std::string("the speech recogniser could not be loaded (") + e.what() + ")");
        }
        return error(ErrorCode::modelUnavailable, "the speech model for " + Locales::displayNameOrID(model_.localeID) +
                                                      " could not be loaded from " + model_.folder.string());
    }

    // The copy of the model as its files are now; none when stopped or when they do not load.
    std::shared_ptr<const ModelCopy> current(std::stop_token stop, std::optional<RecognitionError>& failure) {
        const Stamps now = stampsOf(model_);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (current_ && current_->source() == now && current_->intact()) return current_;
            if (broken_ && *broken_ == now) {
                failure = unavailable();
                return nullptr;
            }
            if (!copying_) break;
            if (!cv_.wait(lock, stop, [&] { return !copying_; })) return nullptr;
        }
        copying_ = true;
        lock.unlock();
        auto copy = ModelCopy::obtain(cache_, model_, now, loadsInChildProcess);
        const bool loads = copy != nullptr;
        lock.lock();
        copying_ = false;
        if (loads) {
            current_ = copy;
            broken_.reset();
        } else {
            current_.reset();
            broken_ = now;
            failure = unavailable();
        }
        lock.unlock();
        cv_.notify_all();
        return loads ? copy : nullptr;
    }

    SpeechModel model_;
    std::filesystem::path cache_;
    std::size_t max_;
    std::size_t keepIdle_;
    double slowdown_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<std::unique_ptr<Decoder>> idle_;
    std::size_t count_ = 0;  // loaded or loading, lent or idle
    std::shared_ptr<const ModelCopy> current_;
    std::optional<Stamps> broken_;  // the files as they were when they last failed to load
    bool copying_ = false;
};

// A decoder kept for one recogniser alone (a live transcriber's), outside its pool's cap, so a
// live stream never waits for file transcriptions or other streams. Its requests take turns.
class OwnDecoder : public DecoderSource {
public:
    explicit OwnDecoder(std::shared_ptr<DecoderPool> pool) : pool_(std::move(pool)) {}

    std::unique_ptr<Decoder> acquire(std::stop_token stop, std::optional<RecognitionError>& failure) override {
        if (stop.stop_requested()) return nullptr;
        std::unique_ptr<Decoder> d;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait(lock, stop, [&] { return !lent_; })) return nullptr;
            lent_ = true;
            d = std::move(decoder_);
        }
        // Loaded again only after a request had to drop it.
        if (!d) d = pool_->loadOwn(stop, failure);
        if (!d) {
            {
                std::lock_guard lock(mutex_);
                lent_ = false;
            }
            cv_.notify_one();
        }
        return d;
    }

    void release(std::unique_ptr<Decoder> d, bool reusable) override {
        std::unique_ptr<Decoder> drop;
        {
            std::lock_guard lock(mutex_);
            if (reusable)
                decoder_ = std::move(d);
            else
                drop = std::move(d);
            lent_ = false;
        }
        cv_.notify_one();
    }

private:
    std::shared_ptr<DecoderPool> pool_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::unique_ptr<Decoder> decoder_;
    bool lent_ = false;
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

// The words of the best hypothesis so far (or the final one), times from the request's start.
std::vector<TranscriptionSegment> hypothesisWords(ps_decoder_t* ps, double frameRate) {
    std::vector<TranscriptionSegment> words;
    for (ps_seg_t* seg = sphinx::ps_seg_iter(ps); seg; seg = sphinx::ps_seg_next(seg)) {
        std::string word = SpeechFormatter::cleanWord(sphinx::ps_seg_word(seg) ? sphinx::ps_seg_word(seg) : "");
        if (word.empty()) continue;
        int sf = 0, ef = 0;
        sphinx::ps_seg_frames(seg, &sf, &ef);
        words.push_back({std::move(word), sf / frameRate, std::max(0, ef - sf + 1) / frameRate});
    }
    return words;
}

// Stands in for a slower machine: waits `seconds`, or until stopped.
void slowDown(double seconds, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

void decode(const std::shared_ptr<DecoderSource>& source, double slowdown, const std::shared_ptr<PsRequest>& request,
            const std::string& localeID, const ResultHandler& handler, std::stop_token stop) {
    auto fail = [&](const RecognitionError& e) { handler(nullptr, &e); };
    const auto cancelled = error(ErrorCode::cancelled, "Recognition was cancelled.");

    std::optional<RecognitionError> failure;
    auto decoder = source->acquire(stop, failure);
    if (!decoder) return fail(failure ? *failure : cancelled);

    ps_decoder_t* ps = decoder->ps;
    std::vector<int16> whole;
    const bool complete = request->takeIfComplete(whole);
    // A live stream's utterances follow each other on its own decoder: reloading the model
    // between them (a second of processor time) would buy nothing, so the next one goes on
    // from where the last left off.
    const bool goOn = !complete && decoder->streamed;
    decoder->streamed = false;
    if (!(complete ? decoder->prime(whole) : goOn ? decoder->intact() : decoder->reset())) {
        source->release(std::move(decoder), false);
        return fail(error(ErrorCode::modelUnavailable, "the speech model could not be read"));
    }
    // A fresh stream per request: frame times count from this request's first sample.
    if (sphinx::ps_start_stream(ps) < 0 || sphinx::ps_start_utt(ps) < 0) {
        source->release(std::move(decoder), false);
        return fail(error(ErrorCode::decodingFailed, "the speech recogniser could not start"));
    }

    const double rate = decoder->frameRate;
    const bool partials = !complete && request->options().shouldReportPartialResults;
    const bool progress = request->options().reportsProgress;
    std::size_t processed = 0, hypAt = 0, progressAt = 0;
    std::string lastPartial;
    bool failed = false;
    // Audio is decoded in slices, each followed by a look at the stop token, so a request that
    // has fallen far behind still ends promptly when cancelled.
    constexpr std::size_t slice = 4096;  // samples, about 0.26 s
    auto process = [&](const int16* data, std::size_t n) {
        for (std::size_t at = 0; at < n && !failed && !stop.stop_requested(); at += slice) {
            const std::size_t m = std::min(slice, n - at);
            if (sphinx::ps_process_raw(ps, data + at, m, FALSE, FALSE) < 0) failed = true;
            processed += m;
            if (slowdown > 0) slowDown(slowdown * static_cast<double>(m) / sampleRate, stop);
            const double decoded = static_cast<double>(processed) / sampleRate;
            if (!failed && progress && !partials && processed - progressAt >= progressEvery) {
                progressAt = processed;
                RecognitionResult step{{}, false, decoded};
                handler(&step, nullptr);
            }
            if (failed || !partials || processed - hypAt < partialEvery) continue;
            hypAt = processed;
            int32 score = 0;
            const char* hyp = sphinx::ps_get_hyp(ps, &score);
            std::string text = SpeechFormatter::formatPartial(hyp ? hyp : "", localeID);
            if (text.empty() || text == lastPartial) continue;
            lastPartial = text;
            // The timed words so far go along, so a caller that cannot wait for the end keeps them.
            auto words = hypothesisWords(ps, rate);
            if (request->options().addsPunctuation) words = SpeechFormatter::format(std::move(words), localeID);
            RecognitionResult partial{Transcription{text, std::move(words)}, false, decoded};
            handler(&partial, nullptr);
        }
    };
    if (complete) process(whole.data(), whole.size());
    std::deque<std::vector<int16>> pieces;
    while (!complete && !failed && !stop.stop_requested() && request->take(pieces, stop)) {
        for (auto& piece : pieces)
            if (!failed && !stop.stop_requested()) process(piece.data(), piece.size());
        pieces.clear();
    }
    sphinx::ps_end_utt(ps);
    if (stop.stop_requested()) {
        source->release(std::move(decoder), true);
        return fail(cancelled);
    }
    if (failed) {
        source->release(std::move(decoder), true);
        return fail(error(ErrorCode::decodingFailed, "the speech recogniser could not process the audio"));
    }

    auto words = hypothesisWords(ps, rate);
    decoder->streamed = !complete;
    source->release(std::move(decoder), true);

    if (words.empty()) return fail(error(ErrorCode::noSpeech, "No speech was detected."));
    if (request->options().addsPunctuation) words = SpeechFormatter::format(std::move(words), localeID);
    RecognitionResult result{Transcription{SpeechFormatter::join(words), std::move(words)}, true,
                             static_cast<double>(processed) / sampleRate};
    handler(&result, nullptr);
}

class PsRecognizer : public Recognizer {
public:
    PsRecognizer(std::string localeID, std::shared_ptr<DecoderPool> pool)
        : localeID_(std::move(localeID)), pool_(std::move(pool)) {}
    ~PsRecognizer() override = default;  // running tasks keep the own decoder until they end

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
        std::shared_ptr<DecoderSource> source;
        {
            std::lock_guard lock(mutex_);
            source = own_ ? std::shared_ptr<DecoderSource>(own_) : pool_;
        }
        return std::make_unique<PsTask>(
            [source, slowdown = pool_->slowdown(), ps, id = localeID_, handler](std::stop_token stop) {
                decode(source, slowdown, ps, id, handler, stop);
            });
    }

    std::optional<RecognitionError> warmUp() override { return reserveFrom(*pool_, {}); }

    std::optional<RecognitionError> reserve(std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            if (own_) return std::nullopt;
        }
        auto own = std::make_shared<OwnDecoder>(pool_);
        auto failure = reserveFrom(*own, stop);
        std::lock_guard lock(mutex_);
        if (!failure && !own_) own_ = std::move(own);
        return failure;
    }

private:
    static std::optional<RecognitionError> reserveFrom(DecoderSource& source, std::stop_token stop) {
        std::optional<RecognitionError> failure;
        if (auto d = source.acquire(stop, failure)) source.release(std::move(d), true);
        else if (!failure) failure = error(ErrorCode::cancelled, "Recognition was cancelled.");
        return failure;
    }

    std::string localeID_;
    std::shared_ptr<DecoderPool> pool_;
    std::mutex mutex_;
    std::shared_ptr<OwnDecoder> own_;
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
        pool = std::make_shared<DecoderPool>(it->second, options_.modelCache, options_.maxDecoders, options_.keepIdle,
                                             options_.slowdown);
    return std::make_shared<PsRecognizer>(id, pool);
}

std::shared_ptr<RecognizerService> systemRecognizerService() {
    static auto service = std::make_shared<PocketSphinxService>();
    return service;
}

}  // namespace quillora::speech
