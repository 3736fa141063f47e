// AppModel: Summaries.
#include "app/app_model.h"

#include "app/app_model_internal.h"

namespace quillora {

QStringList AppModel::summarizingList() const {
    QStringList out;
    for (const auto& id : summarizing_) out << qs(id.text());
    return out;
}

// summaryFinished also follows a failure, an unknown transcript or a run already under way; only
// an unreadable id gets no signal.
void AppModel::summarize(const QString& id) {
    auto u = parseId(id);
    if (!u) return;
    summarize(*u, [this, id] { emit summaryFinished(id); });
}

bool AppModel::isSummarizing(const QString& id) const {
    auto u = parseId(id);
    return u && summarizing_.count(*u) > 0;
}

// Allows one run per transcript; a second request calls done at once without waiting for the
// first.
void AppModel::summarize(const Uuid& id, std::function<void()> done) {
    const Transcript* t = transcript(id);
    if (!t || summarizing_.count(id)) {
        if (done) done();
        return;
    }
    summarizing_.insert(id);
    emit summarizingChanged();
    library_.rowChanged(indexOf(id), {LibraryListModel::SummarizingRole});
    auto summarizeFn = services_.summarize;
    // The worker gets its own copy, since the transcript may be edited or deleted on the main
    // thread while it runs.
    const Transcript snapshot = *t;
    // Tells runs on the same id apart. If run 4 is stopped by a failed deletion and run 5 begins,
    // the end of run 4 finds generation 5 and leaves its state alone.
    const std::uint64_t generation = nextGeneration_++;
    const std::uint64_t handle = runWorker<Summary>(
        [summarizeFn, snapshot](std::stop_token stop) { return summarizeFn(snapshot, stop); },
        [this, id, generation, done](std::optional<Summary> result, std::exception_ptr error) {
            auto it = summaryRuns_.find(id);
            // Stopped by a deletion, which has said all there is to say; or a run stopped by a
            // failed deletion ending after a new one began, which is not its to end.
            if (it == summaryRuns_.end() || it->second.generation != generation) {
                if (done) done();
                return;
            }
            summaryRuns_.erase(it);
            summarizing_.erase(id);
            emit summarizingChanged();
            library_.rowChanged(indexOf(id), {LibraryListModel::SummarizingRole});
            // Looked up afresh, because the earlier pointer may no longer be valid. The summary
            // goes into the current transcript, so edits made during the run are kept.
            if (Transcript* t = find(id)) {
                if (result) {
                    t->summary = std::move(*result);
                    changed(indexOf(id), false, nullptr);
                    persist(id);
                } else if (auto message = describe(error)) {
                    setAlert(*message);
                }
            }
            if (done) done();
        });
    // The handle exists only once the worker is started. deleteTranscript needs it to cancel the
    // run.
    summaryRuns_[id] = SummaryRun{generation, handle};
}

}  // namespace quillora
