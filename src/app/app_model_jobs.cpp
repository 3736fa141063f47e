// AppModel: Jobs (imports and transcriptions) and transcription.
#include "app/app_model.h"

#include <algorithm>

#include <QPointer>

#include "app/app_model_internal.h"
#include "core/segmenter.h"
#include "platform/work_limit.h"

namespace quillora {

namespace fs = std::filesystem;

namespace {

// Keeps at most one job entry per transcript and runs transcriptions on worker threads. Imports
// and transcriptions enter themselves with setJob under a fresh generation number, and queued
// reports and endings compare that number through jobIsCurrent, so a late message from an old run
// leaves a newer entry alone. transcribe checks and copies its input on the calling thread, runs
// the engine on a worker and stores the result from the event loop. Cancelling goes through the
// worker handle kept in the entry; the entry itself stays until the worker's end is handled.
constexpr const char* kStartingLine = "Starting…";

}  // namespace

std::optional<AppModel::Job> AppModel::job(const Uuid& id) const {
    auto it = jobEntries_.find(id);
    if (it == jobEntries_.end()) return std::nullopt;
    return it->second.job;
}

void AppModel::setJob(const Uuid& id, JobEntry entry) {
    jobEntries_[id] = std::move(entry);
    jobRowChanged(id);
}

void AppModel::removeJob(const Uuid& id) {
    // erase returns 0 for an id without a job, and then no signal goes out.
    if (jobEntries_.erase(id)) jobRowChanged(id);
}

void AppModel::jobRowChanged(const Uuid& id) {
    library_.rowChanged(indexOf(id), {LibraryListModel::HasJobRole, LibraryListModel::JobProgressRole,
                                      LibraryListModel::JobStatusRole, LibraryListModel::CanCancelRole});
    emit jobsChanged();
}

std::optional<std::uint64_t> AppModel::jobGeneration(const Uuid& id) const {
    auto it = jobEntries_.find(id);
    if (it == jobEntries_.end()) return std::nullopt;
    return it->second.generation;
}

// A missing entry gives nullopt, which equals no number, so a removed job is never current.
bool AppModel::jobIsCurrent(const Uuid& id, std::uint64_t generation) const { return jobGeneration(id) == generation; }

void AppModel::transcribe(const QString& id) {
    auto u = parseId(id);
    if (!u) return;
    transcribe(*u, [this, id] { emit transcriptionFinished(id); });
}

// Refused when the id is unknown or a job, an import included, already holds the entry. done still
// runs then, because importNext waits for it before it takes the next file.
void AppModel::transcribe(const Uuid& id, std::function<void()> done) {
    const Transcript* t = transcript(id);
    if (!t || jobEntries_.count(id)) {
        if (done) done();
        return;
    }
    auto audio = store_.audioURL(*t);
    if (!audio) {
        setAlert("The audio of \u201C" + t->title + "\u201D is missing, so it cannot be transcribed.");
        if (done) done();
        return;
    }
    // What the job uses is taken now; later edits do not reach it.
    std::optional<std::pair<fs::path, fs::path>> tracks;
    // Both tracks must be found; otherwise the single audio file is transcribed with no speaker
    // given.
    if (t->trackFiles.size() == 2) {
        auto me = store_.fileInFolder(id, t->trackFiles[0]);
        auto others = store_.fileInFolder(id, t->trackFiles[1]);
        if (me && others) tracks.emplace(*me, *others);
    }
    const std::string localeID = t->localeID;
    const double offset = t->trackOffset;
    const std::uint64_t generation = nextGeneration_++;
    setJob(id, JobEntry{Job{0, kStartingLine}, generation, true, std::nullopt});

    // Engines report from their own threads; each report is one queued call, dropped unless
    // this job is still the current one.
    QPointer<AppModel> self(this);
    ProgressFn report = [self, id, generation](double fraction, const std::string& status) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, generation, fraction, status] {
                if (!self || !self->jobIsCurrent(id, generation)) return;
                // The check above guarantees the entry; without it operator[] would create an
                // empty one for a job already gone. With 0.6 reached, a report of 0.4 keeps 0.6
                // but still replaces the status.
                auto& entry = self->jobEntries_[id];
                // A bar never goes back within one job, whatever step reports.
                entry.job = Job{std::max(entry.job.progress, fraction), status};
                self->jobRowChanged(id);
            },
            Qt::QueuedConnection);
    };
    auto transcribeFile = services_.transcribeFile;
    auto limit = engineRuns_;
    const fs::path file = *audio;
    const std::uint64_t handle = runWorker<std::vector<Segment>>(
        [transcribeFile, limit, tracks, file, localeID, offset, report](std::stop_token stop) {
            // Held until this lambda returns, so a recording with two tracks uses one place for
            // both runs.
            WorkLimit::Place place(*limit, stop);
            if (!tracks) return transcribeFile(file, localeID, std::nullopt, report, stop);
            // Each track fills half the bar: p = 0.5 is reported as 0.25 for the first track and
            // as 0.75 for the second.
            auto me = transcribeFile(tracks->first, localeID, Speaker::me,
                                     [&](double p, const std::string& s) { report(p * 0.5, s); }, stop);
            auto others = transcribeFile(tracks->second, localeID, Speaker::others,
                                         [&](double p, const std::string& s) { report(0.5 + p * 0.5, s); }, stop);
            // Only the second track is shifted, and before the merge, so that both lists share the
            // first track's time line.
            return Segmenter::mergeTracks(me, Segmenter::shift(std::move(others), offset));
        },
        [this, id, generation, done](std::optional<std::vector<Segment>> result, std::exception_ptr error) {
            // An old run (the transcript deleted, or a newer job started) ends without a word.
            if (jobIsCurrent(id, generation)) {
                // Removed before done runs, so that done may start a new job for the same id;
                // transcribe would refuse it while the entry is there.
                removeJob(id);
                if (result) {
                    if (Transcript* t = find(id)) {
                        t->segments = std::move(*result);
                        t->needsTranscription = false;
                        changed(indexOf(id), true, &t->segments);
                        persist(id);
                    }
                } else if (auto message = describe(error)) {
                    setAlert(*message);
                }
            }
            // Also reached by an old or failed run, so an import queue goes on to its next file.
            if (done) done();
        });
    // The worker's end is queued to the event loop, so it is handled after the handle is stored
    // here. The generation check keeps the handle out of another job's entry.
    if (auto it = jobEntries_.find(id); it != jobEntries_.end() && it->second.generation == generation)
        it->second.worker = handle;
}

void AppModel::cancelJob(const QString& id) {
    if (auto u = parseId(id)) cancelJob(*u);
}

void AppModel::cancelJob(const Uuid& id) {
    auto it = jobEntries_.find(id);
    // Only asks the worker to end. importFile stores no handle in its entry, so an import is left
    // alone here.
    if (it != jobEntries_.end() && it->second.worker) cancelWorker(*it->second.worker);
}

bool AppModel::isBusy(const QString& id) const {
    auto u = parseId(id);
    return u && isBusy(*u);
}

bool AppModel::canCancelJob(const QString& id) const {
    auto u = parseId(id);
    return u && canCancelJob(*u);
}

bool AppModel::canCancelJob(const Uuid& id) const {
    auto it = jobEntries_.find(id);
    return it != jobEntries_.end() && it->second.cancellable && it->second.worker.has_value();
}

double AppModel::jobProgress(const QString& id) const {
    auto u = parseId(id);
    auto j = u ? job(*u) : std::nullopt;
    return j ? j->progress : 0.0;
}

QString AppModel::jobStatus(const QString& id) const {
    auto u = parseId(id);
    auto j = u ? job(*u) : std::nullopt;
    return j ? qs(j->status) : QString();
}

}  // namespace quillora
