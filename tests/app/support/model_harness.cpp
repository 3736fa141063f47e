/*
 * Runs an AppModel on fakes that wait for the test. Harness::services() wires them in: its lambdas
 * hold shared pointers to the same script and log objects the harness exposes, so a test can
 * change a script or read a log while the model runs. Fake workers block in a Gate until it is
 * released, opened or stopped, recorder callbacks wait for the matching finish call, and scheduled
 * work waits for advance(). Saves and removals still reach a real library store in a temporary
 * folder.
 */
#include "app/support/model_harness.h"

#include <QSettings>

#include "core/library_store.h"
#include "core/locales.h"
#include "engine/audio_tools.h"
#include "platform/player_backend.h"
#include "platform/task.h"

namespace quillora::test {

// ---- ManualScheduler ----

Scheduler::Handle ManualScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    const Handle h = next_++;
    items_[h] = Item{now_ + delay, std::move(work)};
    return h;
}

void ManualScheduler::cancel(Handle handle) { items_.erase(handle); }

// Work scheduled by running work is picked up in the same call if it falls due in time: with
// advance(100) from 0, work due at 30 that schedules more after 50 sees that run at 80. On equal
// due times the lower handle wins, since the map is walked in handle order and the comparison is
// strict.
void ManualScheduler::advance(std::chrono::milliseconds by) {
    const auto end = now_ + by;
    for (;;) {
        auto next = items_.end();
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->second.due <= end && (next == items_.end() || it->second.due < next->second.due)) next = it;
        if (next == items_.end()) break;
        // The clock stands at the item's own due time while it runs, so delays it asks for count
        // from there and not from the end of the step.
        now_ = next->second.due;
        // Taken out of the map before it runs, because the work may itself schedule or cancel
        // items.
        auto work = std::move(next->second.work);
        items_.erase(next);
        work();
    }
    now_ = end;
}

// ---- Gate ----

void Gate::pass(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so waitEntered() also sees passes that are still blocked.
    ++entered_;
    tokens_.push_back(stop);
    // The wait gives the predicate's value, so a pass that finds a permit goes through even if its
    // stop was already requested.
    if (!changed_.wait(lock, stop, [this] { return open_ || permits_ > 0; })) throw Cancelled{};
    if (!open_) --permits_;
}

void Gate::release(int permits) {
    {
        std::lock_guard lock(mutex_);
        permits_ += permits;
    }
    changed_.notify_all();
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

int Gate::entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
}

bool Gate::stopRequested(int n) const {
    std::lock_guard lock(mutex_);
    // Tokens are kept in order of entry; a pass that has not entered yet counts as not stopped.
    return n < static_cast<int>(tokens_.size()) && tokens_[static_cast<std::size_t>(n)].stop_requested();
}

bool Gate::waitEntered(int n, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return entered() >= n; }, limit);
}

// ---- FakeRecorder ----

void FakeRecorder::start(const std::filesystem::path& f, const std::string& locale, bool m, std::function<void(bool)> done) {
    ++starts;
    folder = f;
    localeID = locale;
    meeting = m;
    startDone_ = std::move(done);
    setPhase(Phase::Preparing);
}

void FakeRecorder::stop(std::function<void(std::optional<RecorderResult>)> done) {
    ++stops;
    stopDone_ = std::move(done);
    setPhase(Phase::Saving);
}

void FakeRecorder::cancel(std::function<void()> done) {
    ++cancels;
    cancelDone_ = std::move(done);
    setPhase(Phase::Saving);
}

void FakeRecorder::finishStart(bool ok) {
    setPhase(ok ? Phase::Recording : Phase::Idle);
    // The callback is emptied before it is called, so it may start the recorder again, and a
    // second finishStart() calls nothing. The phase changes first, so the callback already sees
    // the new one.
    if (auto done = std::exchange(startDone_, {})) done(ok);
}

void FakeRecorder::finishStop(std::optional<RecorderResult> result) {
    setPhase(Phase::Idle);
    if (auto done = std::exchange(stopDone_, {})) done(std::move(result));
}

void FakeRecorder::finishCancel() {
    setPhase(Phase::Idle);
    if (auto done = std::exchange(cancelDone_, {})) done();
}

// ---- StoreLog ----

int StoreLog::savesOf(const Uuid& id) const {
    int n = 0;
    for (const auto& t : saved) n += t.id == id;
    return n;
}

std::optional<Transcript> StoreLog::lastSaved(const Uuid& id) const {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        if (it->id == id) return *it;
    return std::nullopt;
}

std::vector<EngineScript::Call> EngineScript::callsCopy() {
    std::lock_guard lock(mutex);
    return calls;
}

// ---- Harness ----

Harness::Harness() {
    ensureQtApp();
    isolateSettings();
    // Settings left by an earlier harness must not reach this model.
    QSettings("Quillora", "Quillora").clear();
    root_ = std::filesystem::path(dir_.path().toStdString()) / "Library";
}

Harness::~Harness() { model_.reset(); }

AppServices Harness::services() {
    AppServices s = AppServices::defaults();
    s.libraryRoot = root_;
    // The languages are copied here, so a later change to the member needs a new services() call,
    // unlike changes to the shared scripts.
    s.supportedLanguages = [langs = languages] { return langs; };
    s.currentLocale = [] { return std::string("en-US"); };
    s.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    s.transcribeFile = [e = engine](const std::filesystem::path& file, const std::string& localeID,
                                    std::optional<Speaker> speaker, const ProgressFn& progress, std::stop_token stop) {
        EngineScript::Call call{file, localeID, speaker};
        {
            std::lock_guard lock(e->mutex);
            e->calls.push_back(call);
        }
        const int now = ++e->running;
        // Raises the peak without a lock. A failed exchange reloads the current peak into seen: if
        // this call counts 3 and another has just stored 4, the loop ends and 4 stays.
        for (int seen = e->mostRunning.load(); now > seen && !e->mostRunning.compare_exchange_weak(seen, now);) {
        }
        // Lowers the running count on every way out, including a stop at the gate or a scripted
        // failure.
        struct Leave {
            EngineScript* e;
            ~Leave() { --e->running; }
        } leave{e.get()};
        progress(e->reportBeforeGate, "Transcribing…");
        e->gate.pass(stop);
        if (e->fail) e->fail(call);
        return e->segments(call);
    };
    s.importAudio = [i = importer](const std::filesystem::path& from, const std::filesystem::path& to, std::stop_token stop) {
        ++i->calls;
        // A real import does not wait at the gate. With ignoresStop the gate gets an empty token,
        // so a stop cannot end the wait and only a permit or open() can.
        if (!i->real) i->gate.pass(i->ignoresStop ? std::stop_token{} : stop);
        if (i->ignoresStop) std::filesystem::create_directories(to.parent_path());
        if (i->real) return AudioTools::importAudio(from, to, stop);
        // A stand-in file, so the transcript has audio to transcribe.
        std::FILE* f = std::fopen(to.c_str(), "wb");
        if (f) std::fclose(f);
        return AudioTools::Imported{12.5, to};
    };
    s.summarize = [sm = summarizer](const Transcript& t, std::stop_token stop) {
        sm->gate.pass(stop);
        return sm->result(t);
    };
    s.save = [log = store](const LibraryStore& st, const Transcript& t) {
        // Thrown before the store is touched, so a scripted failure changes neither the disk nor
        // the log.
        if (log->failSave) throw Error("The disk is full.");
        st.save(t);
        log->saved.push_back(t);
    };
    s.remove = [log = store](const LibraryStore& st, const Uuid& id) {
        if (log->failRemove) throw Error("The folder is in use.");
        st.deleteTranscript(id);
        ++log->removes;
    };
    s.setClipboard = [c = clipboard](const QString& text) { *c = text; };
    s.scheduler = scheduler;
    s.makeRecorder = [] { return std::make_unique<FakeRecorder>(); };
    s.playerBackend = [stage = playerStage] { return std::make_unique<StagedPlayerBackend>(stage); };
    return s;
}

AppModel& Harness::make(std::optional<AppServices> s) {
    // The new model is built before the old one is released; call destroy() first where the two
    // must not overlap.
    model_ = std::make_unique<AppModel>(s ? std::move(*s) : services());
    return *model_;
}

Transcript Harness::addStored(const std::string& title, double created, int segments, bool withAudio) {
    Transcript t;
    t.title = title;
    t.created = Date{created};
    t.duration = 30;
    t.segments = segmentsOf(std::vector<std::string>(static_cast<std::size_t>(segments), title + " words here"));
    LibraryStore st(root_);
    if (withAudio) {
        std::filesystem::create_directories(folder(t.id));
        std::FILE* f = std::fopen((folder(t.id) / "audio.m4a").c_str(), "wb");
        if (f) std::fclose(f);
        t.audioFile = "audio.m4a";
    }
    st.save(t);
    return t;
}

std::vector<Segment> segmentsOf(const std::vector<std::string>& texts, std::optional<Speaker> speaker, double step) {
    std::vector<Segment> out;
    double at = 0;
    for (const auto& text : texts) {
        Segment s;
        s.start = at;
        // Leaves a gap of one second before the next start: with a step of 5 the segments run 0 to
        // 4, 5 to 9 and so on.
        s.end = at + step - 1;
        s.text = text;
        s.speaker = speaker;
        out.push_back(s);
        at += step;
    }
    return out;
}

}  // namespace quillora::test
