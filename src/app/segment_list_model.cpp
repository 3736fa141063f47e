/*
 * Shows the segments of one transcript, looked up in the application model by id whenever they are
 * needed. The list there can change before this model hears of it, so shownCount_ keeps the number
 * of rows the views were last told of, and it moves only inside a reset. The application model
 * changes the segments first and then reports it through segmentsChanged or rowChanged; clear
 * empties the model for good.
 */
#include "app/segment_list_model.h"

#include "app/app_model.h"
#include "core/segmenter.h"
#include "core/time_format.h"

namespace quillora {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

SegmentListModel::SegmentListModel(AppModel& model, Uuid transcript, QObject* parent)
    : QAbstractListModel(parent), model_(model), transcript_(transcript) {
    // No view can be attached during construction, so the first count needs no reset.
    if (auto* s = segments()) shownCount_ = static_cast<int>(s->size());
}

QString SegmentListModel::transcriptIdText() const { return qs(transcript_.text()); }

// The pointer is fetched anew on each call and not kept, since a change to the model's lists could
// leave an old one dangling. Null means the transcript is gone or not found.
const std::vector<Segment>* SegmentListModel::segments() const {
    if (gone_) return nullptr;
    const Transcript* t = model_.transcript(transcript_);
    return t ? &t->segments : nullptr;
}

int SegmentListModel::count() const { return shownCount_; }

int SegmentListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant SegmentListModel::data(const QModelIndex& index, int role) const {
    const auto* list = segments();
    // Both counts are checked because they may differ until a change is reported: with 5 rows
    // shown and 3 segments left, rows 3 and 4 get an empty value instead of a read past the end.
    if (!list || !index.isValid() || index.row() < 0 || index.row() >= count() ||
        index.row() >= static_cast<int>(list->size()))
        return {};
    const Segment& s = (*list)[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IdRole: return qs(s.id.text());
    case StartRole: return s.start;
    case EndRole: return s.end;
    case ClockRole: return qs(TimeFormat::clock(s.start));
    case SpeakerRole: return s.speaker ? qs(label(*s.speaker)) : QString();
    case SpeakerKindRole: return s.speaker ? qs(storedWord(*s.speaker)) : QString();
    case TextRole: return qs(s.text);
    default: return {};
    }
}

QHash<int, QByteArray> SegmentListModel::roleNames() const {
    return {{IdRole, "segmentId"}, {StartRole, "start"},     {EndRole, "end"},  {ClockRole, "clock"},
            {SpeakerRole, "speaker"}, {SpeakerKindRole, "speakerKind"}, {TextRole, "text"}};
}

int SegmentListModel::rowOf(const QString& segmentId) const {
    const auto* list = segments();
    auto id = Uuid::parse(segmentId.toStdString());
    if (!list || !id) return -1;
    for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].id == *id) return static_cast<int>(i);
    return -1;
}

int SegmentListModel::indexAt(double seconds) const {
    const auto* list = segments();
    if (!list) return -1;
    // No segment found for the time becomes -1, as does a missing transcript.
    auto i = Segmenter::index(seconds, *list);
    return i ? static_cast<int>(*i) : -1;
}

// `before` is the list as it was; the application model already holds the new one. A transcript
// that can no longer be found clears the model.
void SegmentListModel::segmentsChanged(const std::vector<Segment>& before) {
    const auto* now = segments();
    if (!now) return clear();
    // Same segments in the same order: only the rows whose content differs change.
    bool sameRows = now->size() == before.size();
    // The sizes were compared first, so before[i] stays in range; the loop ends at the first id
    // that differs.
    for (std::size_t i = 0; sameRows && i < now->size(); ++i) sameRows = (*now)[i].id == before[i].id;
    // Row updates are valid only if the views already know this number of rows; otherwise the
    // reset below is needed.
    if (sameRows && shownCount_ == static_cast<int>(now->size())) {
        // If only the second of 3 segments has new text, row 1 alone is announced, and views keep
        // their place.
        for (std::size_t i = 0; i < now->size(); ++i)
            if (!((*now)[i] == before[i])) emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
        return;
    }
    beginResetModel();
    shownCount_ = static_cast<int>(now->size());
    endResetModel();
    emit countChanged();
}

void SegmentListModel::rowChanged(int row) {
    if (row >= 0 && row < count()) emit dataChanged(index(row), index(row));
}

void SegmentListModel::clear() {
    // A second call does nothing, so views see one reset and one countChanged.
    if (gone_) return;
    beginResetModel();
    // From here segments() gives null even if the application model still has the transcript, and
    // nothing sets this back.
    gone_ = true;
    shownCount_ = 0;
    endResetModel();
    emit countChanged();
}

}  // namespace quillora
