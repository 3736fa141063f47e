/*
 * Serves a view straight from the application model's list of transcripts and its job tables, so a
 * row shows their state at the moment it is asked for. Because the row count is the live size of
 * that list, the model must call a begin method before it changes the list and the matching end
 * method after. The end methods finish the Qt change first and then emit countChanged, so a
 * listener reads the new count.
 */
#include "app/library_list_model.h"

#include "app/app_model.h"
#include "core/date_text.h"

namespace quillora {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

LibraryListModel::LibraryListModel(AppModel& model) : QAbstractListModel(nullptr), model_(model) {}

// A valid parent is a row of this flat list, and a row has no children; only the invalid root has
// rows.
int LibraryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

int LibraryListModel::count() const { return static_cast<int>(model_.transcripts_.size()); }

QVariant LibraryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Transcript& t = model_.transcripts_[static_cast<std::size_t>(index.row())];
    // A find adds no entry for a transcript without a job, where operator[] would. The job roles
    // below may follow `entry` only when hasJob is true, since it is the end iterator otherwise.
    auto entry = model_.jobEntries_.find(t.id);
    const bool hasJob = entry != model_.jobEntries_.end();
    switch (role) {
    case IdRole: return qs(t.id.text());
    case TitleRole: return qs(t.title);
    case MetaRole: return qs(DateText::meta(t));
    case SourceRole: return qs(storedWord(t.source));
    case NeedsTranscriptionRole: return t.needsTranscription;
    case HasAudioRole: return t.audioFile.has_value();
    // front() on an empty vector is undefined, so a transcript without segments answers with an
    // empty string.
    case FirstSegmentRole: return t.segments.empty() ? QString() : qs(t.segments.front().text);
    case WordCountRole: return static_cast<qulonglong>(t.wordCount());
    case HasJobRole: return hasJob;
    case JobProgressRole: return hasJob ? entry->second.job.progress : 0.0;
    case JobStatusRole: return hasJob ? qs(entry->second.job.status) : QString();
    case CanCancelRole: return hasJob && entry->second.cancellable;
    case SummarizingRole: return model_.summarizing_.count(t.id) > 0;
    case DurationRole: return t.duration;
    default: return {};
    }
}

QHash<int, QByteArray> LibraryListModel::roleNames() const {
    return {{IdRole, "transcriptId"},
            {TitleRole, "title"},
            {MetaRole, "meta"},
            {SourceRole, "source"},
            {NeedsTranscriptionRole, "needsTranscription"},
            {HasAudioRole, "hasAudio"},
            {FirstSegmentRole, "firstSegment"},
            {WordCountRole, "wordCount"},
            {HasJobRole, "hasJob"},
            {JobProgressRole, "jobProgress"},
            {JobStatusRole, "jobStatus"},
            {CanCancelRole, "canCancel"},
            {SummarizingRole, "summarizing"},
            {DurationRole, "duration"}};
}

int LibraryListModel::rowOf(const QString& transcriptId) const {
    // Text that does not parse as an id gives -1 without asking the model.
    auto id = Uuid::parse(transcriptId.toStdString());
    return id ? model_.indexOf(*id) : -1;
}

QString LibraryListModel::idAt(int row) const {
    if (row < 0 || row >= count()) return {};
    return qs(model_.transcripts_[static_cast<std::size_t>(row)].id.text());
}

// First and last are the same row, so each pair of calls covers one insertion: with `row` 0 the
// new transcript goes above the present first one.
void LibraryListModel::beginInsert(int row) { beginInsertRows({}, row, row); }
void LibraryListModel::endInsert() {
    endInsertRows();
    emit countChanged();
}
// `row` is the place in the list as it stands before the removal.
void LibraryListModel::beginRemove(int row) { beginRemoveRows({}, row, row); }
void LibraryListModel::endRemove() {
    endRemoveRows();
    emit countChanged();
}
// An empty `roles` tells views that any role of the row may have changed. A row outside the list,
// such as the -1 of a failed lookup, is ignored.
void LibraryListModel::rowChanged(int row, const QList<int>& roles) {
    if (row < 0 || row >= count()) return;
    emit dataChanged(index(row), index(row), roles);
}
void LibraryListModel::beginReset() { beginResetModel(); }
void LibraryListModel::endReset() {
    endResetModel();
    emit countChanged();
}

}  // namespace quillora
