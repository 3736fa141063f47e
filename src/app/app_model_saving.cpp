// AppModel: Changes, edits, saving and deletion.
#include "app/app_model.h"

#include <algorithm>
#include <system_error>

#include <QPointer>

#include "app/app_model_internal.h"

namespace quillora {

namespace fs = std::filesystem;

namespace {

// Every new edit restarts this wait, so a run of quick keystrokes ends in one write: edits at 0,
// 300 and 500 ms are saved at about 1100 ms.
constexpr std::chrono::milliseconds kSaveDelay{600};

}  // namespace

// Tells the list, the search index and the views about a transcript already altered in place. It
// does not save, so callers follow it with persist or scheduleSave. A row of -1, as indexOf
// returns for an unknown id, is ignored. With segmentsBefore null, an open segment model is not
// told, which suits changes that leave the segments alone.
void AppModel::changed(int row, bool segmentsReplaced, const std::vector<Segment>* segmentsBefore) {
    if (row < 0) return;
    const Uuid id = transcripts_[static_cast<std::size_t>(row)].id;
    library_.rowChanged(row);
    searchChanged_.insert(id);
    if (auto it = segmentModels_.find(id); it != segmentModels_.end() && segmentsBefore) {
        if (segmentsReplaced) {
            it->second->segmentsChanged({});  // new identifiers: a new list
        } else {
            it->second->segmentsChanged(*segmentsBefore);
        }
    }
    emit transcriptChanged(qs(id.text()));
    emit transcriptsChanged();
}

// Replaces the whole transcript with the same id. If that id has left the library the new value is
// dropped, so a late update cannot bring a deleted transcript back.
void AppModel::update(Transcript t, bool saveNow) {
    const int row = indexOf(t.id);
    if (row < 0) return;
    const Uuid id = t.id;
    Transcript& slot = transcripts_[static_cast<std::size_t>(row)];
    std::optional<std::vector<Segment>> before;
    // The old segments are copied before the slot is overwritten, and only if a segment model
    // exists to receive them; otherwise the copy would be wasted.
    if (segmentModels_.count(id)) before = slot.segments;
    slot = std::move(t);
    changed(row, false, before ? &*before : nullptr);
    if (saveNow)
        persist(id);
    else
        scheduleSave(id);
}

// Restarts the delay for this id by cancelling its earlier timer. An entry without a timer, left
// by a failed save, simply gets one.
void AppModel::scheduleSave(const Uuid& id) {
    if (auto it = pendingSaves_.find(id); it != pendingSaves_.end() && it->second)
        services_.scheduler->cancel(*it->second);
    // The timer can outlive the model; the QPointer turns null when the model is destroyed, and
    // the callback then does nothing.
    QPointer<AppModel> self(this);
    pendingSaves_[id] = services_.scheduler->schedule(kSaveDelay, [self, id] {
        if (self) self->persist(id);
    });
}

// Writes now, whether or not an edit was waiting. The pending entry and its timer go first, so the
// same edit is not written a second time; for a transcript no longer in the library that is all
// that happens.
void AppModel::persist(const Uuid& id) {
    if (auto it = pendingSaves_.find(id); it != pendingSaves_.end()) {
        if (it->second) services_.scheduler->cancel(*it->second);
        pendingSaves_.erase(it);
    }
    const Transcript* t = transcript(id);
    if (!t) return;
    // A failed save stays pending, without a timer, for the next flush to try again.
    if (!saveOne(*t)) pendingSaves_[id] = std::nullopt;
}

// Turns an exception from the store into an alert and false. It leaves pendingSaves_ alone:
// persist, flushSaves and insert each put the id back themselves on failure.
bool AppModel::saveOne(const Transcript& t) {
    try {
        services_.save(store_, t);
        return true;
    } catch (const std::exception& e) {
        setAlert("The transcript could not be saved: " + std::string(e.what()));
        return false;
    }
}

// Writes all waiting edits without their delay, including those whose earlier save failed. False
// means at least one failed again and is still pending; an entry whose transcript is gone does not
// count as a failure.
bool AppModel::flushSaves() {
    // The ids are copied first because the loop erases and re-adds entries of the map it would
    // otherwise be iterating over.
    std::vector<Uuid> ids;
    for (const auto& [id, pending] : pendingSaves_) ids.push_back(id);
    bool allSaved = true;
    for (const Uuid& id : ids) {
        auto it = pendingSaves_.find(id);
        if (it == pendingSaves_.end()) continue;
        if (it->second) services_.scheduler->cancel(*it->second);
        pendingSaves_.erase(it);
        const Transcript* t = transcript(id);
        if (!t) continue;
        if (!saveOne(*t)) {
            pendingSaves_[id] = std::nullopt;
            allSaved = false;
        }
    }
    return allSaved;
}

// Puts the transcript in its place by date and saves it at once, without the delay. With dates 9,
// 7, 5 and a new 7, the first entry not newer than it is the old 7, so it goes in at row 1.
void AppModel::insert(Transcript t) {
    // Newest first; a new transcript stands before older ones and those of the same date.
    auto pos = std::find_if(transcripts_.begin(), transcripts_.end(),
                            [&](const Transcript& other) { return !(t.created < other.created); });
    const int row = static_cast<int>(pos - transcripts_.begin());
    // The row is announced before the vector grows and closed right after. It is kept as a number
    // because the insertion invalidates pos.
    library_.beginInsert(row);
    transcripts_.insert(pos, std::move(t));
    library_.endInsert();
    searchChanged_.insert(transcripts_[static_cast<std::size_t>(row)].id);
    const Transcript& inserted = transcripts_[static_cast<std::size_t>(row)];
    emit transcriptsChanged();
    // A failed save leaves the transcript in the library and marks it pending; recoverNext reads
    // that mark to decide whether to count a recovery.
    if (!saveOne(inserted)) pendingSaves_[inserted.id] = std::nullopt;
}

// Works from the outside in: running work, the waiting save, the player, the stored files, and
// last the entry in memory. A failed removal returns before that last step, so the transcript
// stays listed, though its work has been stopped.
void AppModel::deleteTranscript(const Uuid& id) {
    // Every piece of work on it stops first; their ends then find it gone and stay silent.
    if (auto it = jobEntries_.find(id); it != jobEntries_.end() && it->second.worker) cancelWorker(*it->second.worker);
    if (auto it = importWorkers_.find(id); it != importWorkers_.end()) {
        cancelWorker(it->second);
        importWorkers_.erase(it);
    }
    if (auto it = summaryRuns_.find(id); it != summaryRuns_.end()) {
        cancelWorker(it->second.worker);
        // Erasing the entry is what silences the run: its completion in summarize finds no entry
        // and only calls done.
        summaryRuns_.erase(it);
        summarizing_.erase(id);
        emit summarizingChanged();
    }
    removeJob(id);
    bool hadPendingEdit = false;
    // The waiting save is withdrawn before the files go, and the flag remembers it for the case
    // where the removal fails.
    if (auto it = pendingSaves_.find(id); it != pendingSaves_.end()) {
        if (it->second) services_.scheduler->cancel(*it->second);
        pendingSaves_.erase(it);
        hadPendingEdit = true;
    }
    // The player lets go of this transcript's audio before the file is removed; another loaded
    // file is left alone.
    if (const Transcript* t = transcript(id)) {
        auto audio = store_.audioURL(*t);
        if (audio && player_->loadedFile() && *player_->loadedFile() == *audio) player_->load(std::nullopt);
    }
    try {
        services_.remove(store_, id);
    } catch (const std::exception& e) {
        setAlert("The transcript could not be deleted: " + std::string(e.what()));
        // It stays in the library: its edits must not be lost with the failed removal.
        if (hadPendingEdit) persist(id);
        return;
    }
    const int row = indexOf(id);
    if (row >= 0) {
        library_.beginRemove(row);
        transcripts_.erase(transcripts_.begin() + row);
        library_.endRemove();
        searchChanged_.insert(id);
        emit transcriptsChanged();
    }
    if (auto it = segmentModels_.find(id); it != segmentModels_.end()) {
        it->second->clear();
        // Views may still be using the model in the event being handled, so it is freed later,
        // from the event loop.
        it->second->deleteLater();
        segmentModels_.erase(it);
    }
    if (selection_ == id) setSelection(std::nullopt);
}

void AppModel::deleteTranscript(const QString& id) {
    if (auto u = parseId(id)) deleteTranscript(*u);
}

// Removes a folder that belongs to no transcript and is not the recording in progress. File system
// errors are swallowed, so the folder may remain.
void AppModel::removeFolderIfOrphan(const Uuid& id) {
    if (transcript(id) || recordingID_ == id) return;
    std::error_code ec;
    const fs::path folder = store_.folder(id);
    // A link is left in place. The directory test below follows links and would let one through.
    if (fs::is_symlink(folder, ec)) return;
    if (fs::is_directory(folder, ec)) fs::remove_all(folder, ec);
}

void AppModel::setTitle(const QString& id, const QString& title) {
    auto u = parseId(id);
    if (!u) return;
    const int row = indexOf(*u);
    if (row < 0) return;
    // In place: a keystroke never copies the transcript.
    transcripts_[static_cast<std::size_t>(row)].title = title.toStdString();
    library_.rowChanged(row, {LibraryListModel::TitleRole});
    searchChanged_.insert(*u);
    emit transcriptChanged(id);
    scheduleSave(*u);
}

// Edits one segment in place, like setTitle, and refreshes only what depends on its text. An
// unknown segment id changes nothing and saves nothing.
void AppModel::setSegmentText(const QString& id, const QString& segmentId, const QString& text) {
    auto u = parseId(id);
    auto s = parseId(segmentId);
    if (!u || !s) return;
    const int row = indexOf(*u);
    if (row < 0) return;
    auto& segments = transcripts_[static_cast<std::size_t>(row)].segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].id != *s) continue;
        segments[i].text = text.toStdString();
        if (auto it = segmentModels_.find(*u); it != segmentModels_.end()) it->second->rowChanged(static_cast<int>(i));
        library_.rowChanged(row, {LibraryListModel::FirstSegmentRole, LibraryListModel::WordCountRole});
        searchChanged_.insert(*u);
        emit transcriptChanged(id);
        scheduleSave(*u);
        return;
    }
}

// A single choice rather than typing, so it is saved at once; persist also writes an edit still
// waiting out its delay.
void AppModel::setTranscriptLanguage(const QString& id, const QString& localeID) {
    auto u = parseId(id);
    Transcript* t = u ? find(*u) : nullptr;
    if (!t) return;
    t->localeID = localeID.toStdString();
    changed(indexOf(*u), false, nullptr);
    persist(*u);
}

void AppModel::saveNow(const QString& id) {
    auto u = parseId(id);
    if (u && transcript(*u)) persist(*u);
}

}  // namespace quillora
