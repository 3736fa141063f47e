#include "engine/qt/recorder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include <QMetaMethod>
#include <QMetaObject>

#include "core/segmenter.h"
#include "engine/audio_error.h"
#include "engine/audio_tools.h"
#include "engine/capture_gap_filler.h"
#include "engine/legacy_live.h"
#include "engine/modern_live.h"
#include "engine/track_sink.h"
#include "platform/media_libraries.h"
#include "platform/speech_services.h"
#include "platform/task.h"

namespace quillora {

std::function<std::unique_ptr<SystemAudioSource>()> Recorder::systemAudioFactory;

namespace {

namespace fs = std::filesystem;

constexpr const char* finishingLine = "Finishing the transcript…";
constexpr const char* mixingLine = "Mixing the two tracks…";
constexpr const char* savingLine = "Saving the recording…";
constexpr const char* writeFailedLine = "The recording could not be written. Is the device full?";
constexpr const char* micRefusedLine =
    "Quillora may not use the microphone. Allow it in your system's sound or privacy settings, then try again.";
constexpr const char* separator = "  \u00B7  ";

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an unknown failure";
    }
}

void removeFolder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);  // a failure to remove is no failure of the take
}

}  // namespace

// A serial worker: the blocking steps of every take run here one after another, so a pause, a
// restart of the microphone and a stop never overlap on the sound server.
class Recorder::Lane {
public:
    Lane() : task_([this](std::stop_token stop) { run(stop); }) {}
    // Asks the running step to stop, drops the waiting ones and joins.
    ~Lane() { task_.cancel(); }
    void post(std::function<void(std::stop_token)> job) {
        {
            std::lock_guard guard(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void run(std::stop_token stop) {
        for (;;) {
            std::function<void(std::stop_token)> job;
            {
                std::unique_lock lock(mutex_);
                if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job(stop);
            } catch (...) {
                // A step reports its own failures; nothing may end the lane.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void(std::stop_token)>> jobs_;
    Task<void> task_;  // last: joined before the queue goes
};

// The weak way back to the recorder from any thread: a queued call while the recorder lives,
// nothing once it is going.
struct Recorder::Mailbox {
    std::mutex mutex;
    Recorder* target = nullptr;

    void post(std::function<void(Recorder&)> fn) {
        std::lock_guard guard(mutex);
        if (!target) return;
        Recorder* r = target;
        QMetaObject::invokeMethod(r, [r, fn = std::move(fn)] { fn(*r); }, Qt::QueuedConnection);
    }
    void close() {
        std::lock_guard guard(mutex);
        target = nullptr;
    }
};

std::function<void()> Recorder::changeNotice(std::shared_ptr<Mailbox> mb, std::uint64_t gen) {
    return [mb = std::move(mb), gen] { mb->post([gen](Recorder& r) { r.configurationChanged(gen); }); };
}

// One take's running parts. The sinks and transcribers are set while preparing and then only
// read; the microphone input and the system source are touched on the lane alone.
struct Recorder::Take {
    std::uint64_t generation = 0;
    fs::path folder;
    std::string localeID;
    std::function<std::unique_ptr<SystemAudioSource>()> systemFactory;  // empty: no "Others" track

    std::shared_ptr<TrackSink> mic;
    std::shared_ptr<TrackSink> sys;
    std::shared_ptr<LiveTranscriber> micLive;
    std::shared_ptr<LiveTranscriber> sysLive;
    std::unique_ptr<MicrophoneInput> input;
    std::unique_ptr<SystemAudioSource> system;
    // Keeps the microphone's track in time across a switch of microphones or a sound server
    // that was away; used on the microphone's thread, reset only while the tap is stopped.
    std::shared_ptr<CaptureGapFiller> micFiller = std::make_shared<CaptureGapFiller>();

    // Whatever is still running stops before the parts go: nothing delivers into a sink
    // whose transcriber is gone.
    ~Take() { stopParts(); }

    // The take ends about `end`: both tracks keep the sound up to the same moment and no more,
    // so they end together whatever fragments their sound comes in. A track that already holds
    // sound beyond it (delivered before it sounded) moves the end for both.
    void endAt(MicrophoneInput::Clock::time_point end) {
        end = micFiller->endAt(end);
        if (system) {
            end = system->endAt(end);
            micFiller->endAt(end);
        }
        if (input) input->endAt(end);
    }

    void stopParts() {
        if (input) {
            input->stop();
            input.reset();
            if (mic) micFiller->finish(*mic);
        }
        if (system) {
            try {
                system->stop();
            } catch (...) {
            }
            system.reset();
        }
        for (auto* sink : {mic.get(), sys.get()}) {
            if (!sink) continue;
            sink->close();
            sink->setLive(nullptr);
        }
    }
};

// What the lane learns while a take ends, handed on from step to step.
struct Recorder::Ending {
    LiveResult micResult;
    LiveResult sysResult;
    bool micRan = false;
    bool sysRan = false;
    double offset = 0;
    std::int64_t micFrames = 0;
    std::int64_t sysFrames = 0;
    double micSeconds = 0;
    double sysSeconds = 0;
    bool meeting = false;
    bool kept = false;
    std::vector<Segment> segments;
    bool mixed = false;
    fs::path micKept;
    fs::path sysKept;
};

namespace {

using Take = Recorder::Take;

double offsetOf(const TrackSink* mic, const TrackSink* sys) {
    if (!mic || !sys) return 0;
    const auto a = mic->firstBuffer();
    const auto b = sys->firstBuffer();
    if (!a || !b) return 0;
    return std::max(0.0, std::chrono::duration<double>(*b - *a).count());
}

// How the microphone's track goes on after a restart of its tap.
enum class Timeline {
    begins,    // a new take: the track starts as the tap is started, silence until it delivers
    fresh,     // a resume: paused time leaves no gap
    continues  // another microphone mid-take: the time the switch took is filled with silence
};

// Stops the microphone, reads its format afresh and starts it again into the sink.
void startEngine(Take& take, MicrophoneInput::ChangeFn onChange, Timeline timeline) {
    take.input->stop();
    if (timeline != Timeline::continues) take.micFiller->reset();
    const auto format = take.input->inputFormat();
    if (!format || !(format->sampleRate > 0) || format->channels <= 0)
        throw AudioError::unreadable("no microphone was found");
    std::shared_ptr<TrackSink> sink = take.mic;
    std::shared_ptr<CaptureGapFiller> filler = take.micFiller;
    if (timeline == Timeline::begins) filler->startAt(MicrophoneInput::Clock::now());
    take.input->start([sink, filler](const audio::PcmBuffer& buffer,
                                     MicrophoneInput::Clock::time_point began) { filler->deliver(buffer, began, *sink); },
                      std::move(onChange));
}

// Both transcribers at once: each is bounded by its own wait, so the stop waits for the
// slower one only.
void finishBoth(Take& take, Recorder::Ending& ending) {
    Task<LiveResult> other;
    if (take.sysLive) other = Task<LiveResult>([live = take.sysLive](std::stop_token) { return live->finish(); });
    if (take.micLive) {
        ending.micResult = take.micLive->finish();
        ending.micRan = true;
    }
    if (other.valid()) {
        ending.sysResult = other.get();
        ending.sysRan = true;
    }
}

}  // namespace

Recorder::Recorder(QObject* parent) : Recorder(Services{}, parent) {}

Recorder::Recorder(Services services, QObject* parent)
    : RecorderControl(parent), services_(std::move(services)), mailbox_(std::make_shared<Mailbox>()) {
    if (!services_.microphone) services_.microphone = [] { return MicrophoneInput::system(); };
    if (!services_.live)
        services_.live = [](const std::string& localeID, std::optional<Speaker> speaker,
                            LiveTranscriber::UpdateFn onUpdate) -> std::shared_ptr<LiveTranscriber> {
            if (speech::SpeechServices::analyzerAvailable())
                return std::make_shared<ModernLive>(localeID, speaker, std::move(onUpdate));
            return std::make_shared<LegacyLive>(localeID, speaker, std::move(onUpdate));
        };
    if (!services_.permission) services_.permission = std::make_shared<audio::GrantedMicrophonePermission>();
    if (!services_.mix)
        services_.mix = [](const fs::path& a, const fs::path& b, double offsetB, const fs::path& to) {
            AudioTools::mix(a, b, offsetB, to);
        };
    if (!services_.compress) services_.compress = [](const fs::path& p) { return AudioTools::compressRecording(p); };
    mailbox_->target = this;
    lane_ = std::make_unique<Lane>();
    timer_ = new QTimer(this);
    timer_->setInterval(quietTickMilliseconds);
    connect(timer_, &QTimer::timeout, this, &Recorder::tick);
}

namespace {

// The values the tick publishes.
bool published(const QMetaMethod& signal) {
    return signal == QMetaMethod::fromSignal(&RecorderControl::levelChanged) ||
           signal == QMetaMethod::fromSignal(&RecorderControl::elapsedChanged) ||
           signal == QMetaMethod::fromSignal(&RecorderControl::errorChanged);
}

}  // namespace

void Recorder::connectNotify(const QMetaMethod& signal) {
    // Possibly on another thread, and before the connection counts: looked at once it does.
    if (published(signal)) QMetaObject::invokeMethod(this, &Recorder::adjustTick, Qt::QueuedConnection);
}

void Recorder::disconnectNotify(const QMetaMethod& signal) {
    if (published(signal)) QMetaObject::invokeMethod(this, &Recorder::adjustTick, Qt::QueuedConnection);
}

// A level nobody shows needs no fresh value ten times a second; the elapsed time and the
// taps' trouble are told soon enough once a second, and not at all while nobody is told of them.
void Recorder::adjustTick() {
    const bool shown = isSignalConnected(QMetaMethod::fromSignal(&RecorderControl::levelChanged));
    const int interval = shown ? levelTickMilliseconds : quietTickMilliseconds;
    if (timer_->interval() != interval) timer_->setInterval(interval);
    const bool wanted = ticking();
    if (wanted && !timer_->isActive()) {
        tick();  // what was read afresh until now is published before the first tick
        timer_->start();
    } else if (!wanted && timer_->isActive()) {
        timer_->stop();
    }
    if (!take_) return;
    // The sound may come in long fragments as long as nothing wants it sooner: a level shown, or
    // live text, wants it as often as the level is shown. A take of one track may also let the
    // microphone's sound gather a fragment long whatever its source posts.
    const bool quiet = !shown && !take_->micLive && !take_->sysLive;
    const std::chrono::milliseconds fragment(quiet ? quietFragmentMilliseconds : levelTickMilliseconds);
    const std::chrono::milliseconds delivery(take_->sys ? std::chrono::milliseconds(0) : fragment);
    if (fragmentApplied_ == fragment) return;
    fragmentApplied_ = fragment;
    lane_->post([take = take_, fragment, delivery](std::stop_token) {
        if (take->input) {
            take->input->setFragment(fragment);
            take->input->setDeliveryInterval(delivery);
        }
        if (take->system) take->system->setFragment(fragment);
    });
}

Recorder::~Recorder() {
    mailbox_->close();
    lane_.reset();
    take_.reset();  // stops what still runs; the files stay for recovery
}

void Recorder::start(const fs::path& folder, const std::string& localeID, bool meeting,
                     std::function<void(bool)> done) {
    if (phase() != Phase::Idle) {
        if (done) done(false);
        return;
    }
    // The converters' library is opened before the take's clock starts, not under its first
    // buffers (the application opens it once its window is shown, so this is at once there).
    // A failure to open it shows where it is used.
    try {
        audio::openMediaLibraries();
    } catch (const std::exception&) {
    }
    const std::uint64_t gen = ++generation_;
    setPhase(Phase::Preparing);
    setError({});
    setLiveNote({});
    lines()->setLines({});
    setVolatileText({});
    micLines_.clear();
    sysLines_.clear();
    micVol_.clear();
    sysVol_.clear();
    setElapsed(0);
    setLevel(0);
    meeting_ = false;
    resuming_ = restarting_ = changedAgain_ = false;
    micMissed_ = sysMissed_ = false;
    troubleShown_.clear();
    startDone_ = std::move(done);

    auto take = std::make_shared<Take>();
    take->generation = gen;
    take->folder = folder;
    take->localeID = localeID;
    if (meeting) take->systemFactory = systemAudioFactory;

    auto services = std::make_shared<const Services>(services_);
    auto mb = mailbox_;
    lane_->post([take, services, mb, gen](std::stop_token stop) {
        const auto& svc = *services;
        bool allowed = false;
        switch (svc.permission->status()) {
        case audio::MicrophoneAuthorization::authorized: allowed = true; break;
        case audio::MicrophoneAuthorization::notDetermined: allowed = svc.permission->request(); break;
        default: allowed = false;
        }
        if (!allowed) {
            mb->post([gen](Recorder& r) { r.failed(gen, micRefusedLine); });
            return;
        }

        const auto onChange = changeNotice(mb, gen);
        // The transcribers are made and prepared once the taps run; meanwhile the sinks keep the
        // sound for them, so nothing said while they get ready is lost.
        const auto makeLive = [&](std::optional<Speaker> speaker, std::string& note) -> std::shared_ptr<LiveTranscriber> {
            auto onUpdate = [mb, gen, speaker](const std::vector<Segment>& segments, const std::string& text) {
                mb->post([gen, speaker, segments, text](Recorder& r) { r.liveUpdate(gen, speaker, segments, text); });
            };
            try {
                return svc.live(take->localeID, speaker, onUpdate);  // none: live transcription not wanted
            } catch (...) {
                note = describe(std::current_exception());
                return nullptr;
            }
        };
        const auto prepareLive = [mb, gen](LiveTranscriber& live, std::stop_token token) -> std::string {
            auto progress = [mb, gen](double, const std::string& status) {
                mb->post([gen, status](Recorder& r) { r.progress(gen, status); });
            };
            try {
                live.prepare(progress, token);
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                return describe(std::current_exception());
            }
            throwIfCancelled(token);
            return {};
        };
        // Attaches a prepared transcriber, or drops it with the note that says why there is none.
        const auto attach = [mb, gen](std::shared_ptr<LiveTranscriber>& live, TrackSink& sink, const std::string& failure) {
            if (failure.empty() && live) {
                sink.setLive(live.get());
                return;
            }
            sink.setLive(nullptr);
            live.reset();
            if (failure.empty()) return;
            const std::string note =
                "Live transcript is off: " + failure + " The recording is still saved and can be transcribed afterwards.";
            mb->post([gen, note](Recorder& r) { r.noted(gen, note); });
        };

        try {
            std::error_code ec;
            fs::create_directories(take->folder, ec);
            if (!ec && !fs::is_directory(take->folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
            // The system's reason tells the user what to mend (a full disk, a read-only library).
            if (ec)
                throw Error("The folder \u201C" + take->folder.string() + "\u201D could not be created (" +
                            ec.message() + ").");
            const bool meeting = static_cast<bool>(take->systemFactory);
            std::string micFailure, sysFailure;
            take->mic = std::make_shared<TrackSink>(take->folder / (meeting ? "me.caf" : "recording.caf"));
            take->mic->expectLive();
            take->input = svc.microphone();
            if (!take->input) throw AudioError::unreadable("no microphone was found");
            startEngine(*take, onChange, Timeline::begins);
            throwIfCancelled(stop);
            if (meeting) {
                take->sys = std::make_shared<TrackSink>(take->folder / "others.caf");
                take->sys->expectLive();
                std::unique_ptr<SystemAudioSource> source = take->systemFactory();
                if (!source) throw AudioError::unreadable("this computer's sound cannot be recorded");
                try {
                    source->start(*take->sys);
                } catch (...) {
                    source->stop();
                    throw;
                }
                take->system = std::move(source);
            }
            // Both transcribers get ready side by side; the notes keep their order (the second
            // track's failure is the one that stays).
            using Made = std::pair<std::shared_ptr<LiveTranscriber>, std::string>;
            Task<Made> other;
            if (take->sys)
                other = Task<Made>([&makeLive, prepareLive](std::stop_token token) {
                    Made made;
                    made.first = makeLive(Speaker::others, made.second);
                    if (made.first) made.second = prepareLive(*made.first, token);
                    return made;
                });
            take->micLive = makeLive(meeting ? std::optional(Speaker::me) : std::nullopt, micFailure);
            if (take->micLive) micFailure = prepareLive(*take->micLive, stop);
            if (other.valid()) std::tie(take->sysLive, sysFailure) = other.get();
            attach(take->micLive, *take->mic, micFailure);
            if (take->sys) attach(take->sysLive, *take->sys, sysFailure);
            throwIfCancelled(stop);
            mb->post([take](Recorder& r) { r.started(take); });
        } catch (const Cancelled&) {
            take->stopParts();
            removeFolder(take->folder);
        } catch (...) {
            // The transcribers were not prepared yet (they are, only once both taps run).
            const std::string error = describe(std::current_exception());
            take->stopParts();
            take->micLive.reset();
            take->sysLive.reset();
            removeFolder(take->folder);
            mb->post([gen, error](Recorder& r) { r.failed(gen, error); });
        }
    });
}

void Recorder::started(std::shared_ptr<Take> take) {
    if (take->generation != generation_ || phase() != Phase::Preparing) return;
    take_ = std::move(take);
    meeting_ = static_cast<bool>(take_->sys);
    setPhase(Phase::Recording);
    setStatus({});
    adjustTick();
    if (auto done = std::exchange(startDone_, {})) done(true);
}

void Recorder::failed(std::uint64_t gen, const std::string& error) {
    if (gen != generation_ || phase() != Phase::Preparing) return;
    stopTimer();
    setLevel(0);
    setError(qs(error));
    setStatus({});  // a line left from preparing would show at the next start
    setPhase(Phase::Idle);
    if (auto done = std::exchange(startDone_, {})) done(false);
}

void Recorder::progress(std::uint64_t gen, const std::string& status) {
    if (gen != generation_ || phase() != Phase::Preparing) return;
    setStatus(qs(status));
}

void Recorder::noted(std::uint64_t gen, const std::string& note) {
    if (gen != generation_ || phase() != Phase::Preparing) return;
    setLiveNote(qs(note));
}

void Recorder::liveUpdate(std::uint64_t gen, std::optional<Speaker> speaker, std::vector<Segment> segments,
                          std::string text) {
    if (gen != generation_ || phase() == Phase::Idle) return;
    update(speaker, std::move(segments), std::move(text));
}

void Recorder::update(std::optional<Speaker> speaker, std::vector<Segment> segments, std::string text) {
    if (speaker == Speaker::others) {
        sysLines_ = std::move(segments);
        sysVol_ = std::move(text);
    } else {
        micLines_ = std::move(segments);
        micVol_ = std::move(text);
    }
    if (meeting_ || !sysLines_.empty())
        lines()->setLines(Segmenter::mergeTracks(micLines_, Segmenter::shift(sysLines_, offset())));
    else
        lines()->setLines(micLines_);
    std::string joined;
    for (const std::string* part : {&micVol_, &sysVol_}) {
        if (part->empty()) continue;
        if (!joined.empty()) joined += separator;
        joined += *part;
    }
    setVolatileText(qs(joined));
}

Recorder::TrackStats Recorder::trackStats(bool others) const {
    TrackStats stats;
    if (!take_) return stats;
    const TrackSink* sink = others ? take_->sys.get() : take_->mic.get();
    if (!sink) return stats;
    stats.exists = true;
    stats.firstBuffer = sink->firstBuffer();
    stats.frames = sink->frames();
    // The system source is let go on the lane once the take stops.
    if (!others)
        stats.filled = take_->micFiller->filled();
    else if (take_->system && (phase() == Phase::Recording || phase() == Phase::Paused))
        stats.filled = take_->system->filled();
    return stats;
}

double Recorder::offset() const { return take_ ? offsetOf(take_->mic.get(), take_->sys.get()) : 0; }

// A take recording or paused ticks while something is told of what the tick publishes, or while
// live text is made: whether it came out whole rests on the taps' trouble the tick notes.
bool Recorder::ticking() const {
    if (!take_ || (phase() != Phase::Recording && phase() != Phase::Paused)) return false;
    return take_->micLive || take_->sysLive ||
           isSignalConnected(QMetaMethod::fromSignal(&RecorderControl::elapsedChanged)) ||
           isSignalConnected(QMetaMethod::fromSignal(&RecorderControl::levelChanged)) ||
           isSignalConnected(QMetaMethod::fromSignal(&RecorderControl::errorChanged));
}

// The taps' sentences while a server is away; empty when all is well.
std::string Recorder::trouble() const {
    if (!take_ || (phase() != Phase::Recording && phase() != Phase::Paused)) return {};
    const std::string micTrouble = take_->input ? take_->input->trouble() : std::string();
    const std::string sysTrouble = take_->system ? take_->system->trouble() : std::string();
    std::string both = micTrouble;
    if (!sysTrouble.empty()) both += (both.empty() ? "" : " ") + sysTrouble;
    return both;
}

double Recorder::takeElapsed() const {
    const TrackSink* mic = take_->mic.get();
    return mic ? mic->seconds() : 0;
}

float Recorder::takeLevel() const {
    if (phase() != Phase::Recording) return 0;
    const TrackSink* mic = take_->mic.get();
    const TrackSink* sys = take_->sys.get();
    return std::max(mic ? mic->level() : 0.0f, sys ? sys->level() : 0.0f);
}

// Either track failing loses a side of the conversation: both say so.
bool Recorder::writeFailed() const {
    const TrackSink* mic = take_->mic.get();
    const TrackSink* sys = take_->sys.get();
    return (mic && mic->writeFailed()) || (sys && sys->writeFailed());
}

double Recorder::elapsed() const {
    return !take_ || timer_->isActive() ? RecorderControl::elapsed() : takeElapsed();
}

float Recorder::level() const { return !take_ || timer_->isActive() ? RecorderControl::level() : takeLevel(); }

// The same precedence as the tick's.
QString Recorder::error() const {
    const QString published = RecorderControl::error();
    if (!take_ || timer_->isActive()) return published;
    if (writeFailed()) return writeFailedLine;
    const std::string now = trouble();
    if (!now.empty()) return qs(now);
    return !troubleShown_.isEmpty() && published == troubleShown_ ? QString() : published;
}

void Recorder::tick() {
    if (!take_) return;
    setElapsed(takeElapsed());
    setLevel(takeLevel());
    // A tap whose sound server is away says so while the take goes on; it comes back by itself.
    if (phase() == Phase::Recording || phase() == Phase::Paused) {
        micMissed_ = micMissed_ || (take_->input && !take_->input->trouble().empty());
        sysMissed_ = sysMissed_ || (take_->system && !take_->system->trouble().empty());
    }
    const std::string trouble = this->trouble();
    if (writeFailed()) {
        setError(writeFailedLine);
    } else if (!trouble.empty()) {
        troubleShown_ = qs(trouble);
        setError(troubleShown_);
    } else if (!troubleShown_.isEmpty()) {
        if (RecorderControl::error() == troubleShown_) setError({});  // the sound is back
        troubleShown_.clear();
    }
}

void Recorder::stopTimer() { timer_->stop(); }

void Recorder::pause() {
    if (phase() != Phase::Recording || !take_) return;
    for (auto* sink : {take_->mic.get(), take_->sys.get()})
        if (sink) sink->setPaused(true);
    auto take = take_;
    lane_->post([take](std::stop_token) {
        if (!take->input) return;
        try {
            take->input->pause();
        } catch (...) {
            // The sinks are paused: nothing is written either way; resume restarts the tap.
        }
    });
    setPhase(Phase::Paused);
    // Nothing more is written: the elapsed time shown is final now, not at the next tick.
    tick();
}

void Recorder::resume() {
    if (phase() != Phase::Paused || !take_ || resuming_) return;
    resuming_ = true;
    auto take = take_;
    auto mb = mailbox_;
    const std::uint64_t gen = generation_;
    lane_->post([take, mb, gen](std::stop_token) {
        std::optional<std::string> error;
        try {
            if (take->input) {
                if (take->mic)
                    startEngine(*take, changeNotice(mb, gen), Timeline::fresh);
                else
                    take->input->start({}, {});
            }
        } catch (...) {
            error = describe(std::current_exception());
        }
        mb->post([gen, error](Recorder& r) { r.resumed(gen, error); });
    });
}

void Recorder::resumed(std::uint64_t gen, const std::optional<std::string>& error) {
    if (gen != generation_) return;
    resuming_ = false;
    if (phase() != Phase::Paused || !take_) return;
    if (error) {
        setError(qs("Recording could not continue: " + *error));
        return;
    }
    for (auto* sink : {take_->mic.get(), take_->sys.get()})
        if (sink) sink->setPaused(false);
    setPhase(Phase::Recording);
}

void Recorder::configurationChanged(std::uint64_t gen) {
    if (gen != generation_ || phase() != Phase::Recording || !take_ || !take_->mic || !take_->input) return;
    if (restarting_) {
        changedAgain_ = true;  // one more restart once this one is back
        return;
    }
    restarting_ = true;
    auto take = take_;
    auto mb = mailbox_;
    lane_->post([take, mb, gen](std::stop_token) {
        std::optional<std::string> error;
        try {
            startEngine(*take, changeNotice(mb, gen), Timeline::continues);
        } catch (...) {
            error = describe(std::current_exception());
        }
        mb->post([gen, error](Recorder& r) { r.restarted(gen, error); });
    });
}

void Recorder::restarted(std::uint64_t gen, const std::optional<std::string>& error) {
    if (gen != generation_) return;
    restarting_ = false;
    const bool again = std::exchange(changedAgain_, false);
    if (error) {
        if (phase() == Phase::Recording || phase() == Phase::Paused)
            setError(qs("The microphone stopped: " + *error));
        pause();
        return;
    }
    if (again) configurationChanged(gen);
}

void Recorder::stop(std::function<void(std::optional<RecorderResult>)> done) {
    if ((phase() != Phase::Recording && phase() != Phase::Paused) || !take_) {
        if (done) done(std::nullopt);
        return;
    }
    // A paused take ended when it paused.
    const bool recording = phase() == Phase::Recording;
    stopDone_ = std::move(done);
    setPhase(Phase::Saving);
    setStatus(finishingLine);
    auto take = take_;
    auto mb = mailbox_;
    const std::uint64_t gen = generation_;
    lane_->post([take, mb, gen, recording](std::stop_token) {
        auto ending = std::make_shared<Ending>();
        // The microphone and the system source keep writing while the transcribers finish.
        finishBoth(*take, *ending);
        if (recording) take->endAt(MicrophoneInput::Clock::now());
        ending->offset = offsetOf(take->mic.get(), take->sys.get());
        if (take->mic) {
            ending->micFrames = take->mic->frames();
            ending->micSeconds = take->mic->seconds();
        }
        if (take->sys) {
            ending->sysFrames = take->sys->frames();
            ending->sysSeconds = take->sys->seconds();
        }
        ending->meeting = static_cast<bool>(take->sys);
        take->stopParts();
        // The counters after the teardown include what arrived while finishing.
        if (take->mic) {
            ending->micFrames = take->mic->frames();
            ending->micSeconds = take->mic->seconds();
        }
        if (take->sys) {
            ending->sysFrames = take->sys->frames();
            ending->sysSeconds = take->sys->seconds();
        }
        take->micLive.reset();
        take->sysLive.reset();
        ending->kept = ending->micSeconds > minimumSeconds || ending->sysSeconds > minimumSeconds;
        if (!ending->kept) removeFolder(take->folder);
        mb->post([gen, ending](Recorder& r) { r.tornDown(gen, ending); });
    });
}

void Recorder::tornDown(std::uint64_t gen, std::shared_ptr<Ending> ending) {
    if (gen != generation_ || phase() != Phase::Saving || !take_) return;
    tick();
    stopTimer();
    setLevel(0);
    if (!ending->kept) {
        endTake();
        setStatus({});
        setPhase(Phase::Idle);
        if (auto done = std::exchange(stopDone_, {})) done(std::nullopt);
        return;
    }
    ending->segments = ending->meeting ? Segmenter::mergeTracks(ending->micResult.segments,
                                                                Segmenter::shift(ending->sysResult.segments, ending->offset))
                                       : ending->micResult.segments;
    const fs::path folder = take_->folder;
    auto mb = mailbox_;
    const auto mix = services_.mix;
    const auto compress = services_.compress;
    const auto compressAll = [folder, ending, compress, mb, gen](std::stop_token) {
        try {
            if (ending->meeting) {
                ending->micKept = compress(folder / "me.caf");
                ending->sysKept = compress(folder / "others.caf");
            } else {
                ending->micKept = compress(folder / "recording.caf");
            }
        } catch (...) {
            return;  // cancelled: the recorder is going
        }
        mb->post([gen, ending](Recorder& r) { r.finishStop(gen, ending); });
    };
    if (ending->meeting) {
        setStatus(mixingLine);
        lane_->post([folder, ending, mix, mb, gen, compressAll](std::stop_token) {
            try {
                mix(folder / "me.caf", folder / "others.caf", ending->offset, folder / "audio.m4a");
                ending->mixed = true;
            } catch (...) {
                std::error_code ec;
                fs::remove(folder / "audio.m4a", ec);
            }
            mb->post([gen, ending, compressAll](Recorder& r) {
                if (gen != r.generation_ || r.phase() != Phase::Saving) return;
                r.setStatus(savingLine);
                r.lane_->post(compressAll);
            });
        });
    } else {
        setStatus(savingLine);
        lane_->post(compressAll);
    }
}

void Recorder::finishStop(std::uint64_t gen, std::shared_ptr<Ending> ending) {
    if (gen != generation_ || phase() != Phase::Saving) return;
    RecorderResult result;
    const std::string micName = ending->micKept.filename().string();
    const std::string sysName = ending->sysKept.filename().string();
    if (ending->meeting) {
        const bool micHolds = ending->micFrames > 0;
        const bool sysHolds = ending->sysFrames > 0;
        // A track without a frame cannot be transcribed on its own: the take is then one track.
        if (micHolds && sysHolds) result.trackFiles = {micName, sysName};
        if (ending->mixed)
            result.audioFile = "audio.m4a";
        else
            result.audioFile = micHolds || !sysHolds ? micName : sysName;
        result.trackOffset = ending->offset;
    } else {
        result.audioFile = micName;
    }
    result.duration = std::max(ending->micSeconds, ending->sysSeconds + ending->offset);
    result.segments = ending->segments;
    result.liveRan = ending->micRan;
    // A transcriber whose track went without sound for a while (the server was away), or that
    // got ready too late for all that was kept for it, missed sound.
    if (take_ && take_->mic && take_->mic->liveMissedSound()) micMissed_ = true;
    if (take_ && take_->sys && take_->sys->liveMissedSound()) sysMissed_ = true;
    result.liveComplete = (!ending->micRan || (ending->micResult.complete && !micMissed_)) &&
                          (!ending->sysRan || (ending->sysResult.complete && !sysMissed_));
    result.meeting = ending->meeting;
    endTake();
    setPhase(Phase::Idle);
    setStatus({});
    if (auto done = std::exchange(stopDone_, {})) done(std::move(result));
}

void Recorder::cancel(std::function<void()> done) {
    if ((phase() != Phase::Recording && phase() != Phase::Paused) || !take_) {
        if (done) done();
        return;
    }
    cancelDone_ = std::move(done);
    setPhase(Phase::Saving);
    auto take = take_;
    auto mb = mailbox_;
    const std::uint64_t gen = generation_;
    lane_->post([take, mb, gen](std::stop_token) {
        Ending ignored;
        finishBoth(*take, ignored);
        take->stopParts();
        take->micLive.reset();
        take->sysLive.reset();
        removeFolder(take->folder);
        mb->post([gen](Recorder& r) { r.cancelled(gen); });
    });
}

void Recorder::cancelled(std::uint64_t gen) {
    if (gen != generation_ || phase() != Phase::Saving) return;
    stopTimer();
    setLevel(0);
    endTake();
    setPhase(Phase::Idle);
    if (auto done = std::exchange(cancelDone_, {})) done();
}

void Recorder::endTake() {
    stopTimer();
    take_.reset();
    fragmentApplied_.reset();
    resuming_ = restarting_ = changedAgain_ = false;
}

}  // namespace quillora
