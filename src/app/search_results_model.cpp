/*
 * Holds its own copy of one search's hits together with the query they answer, and replaces both
 * in one model reset. Views read rows from that copy, so they stay the same until the next
 * setHits.
 */
#include "app/search_results_model.h"

#include "core/time_format.h"

namespace quillora {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

SearchResultsModel::SearchResultsModel(QObject* parent) : QAbstractListModel(parent) {}

int SearchResultsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    // With 3 hits, rows 0 to 2 pass and row 3 gets an empty value.
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const SearchHit& h = hits_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IdRole: return qs(h.identity());
    case TranscriptIdRole: return qs(h.transcriptID.text());
    case SegmentIdRole: return h.segmentID ? qs(h.segmentID->text()) : QString();
    case TitleRole: return qs(h.title);
    case SnippetRole: return qs(h.snippet);
    case HasTimeRole: return h.time.has_value();
    // A hit at the very start also gives 0.0, so only hasTime tells it from a hit without a time.
    case TimeRole: return h.time.value_or(0.0);
    case ClockRole: return h.time ? qs(TimeFormat::clock(*h.time)) : QString();
    default: return {};
    }
}

QHash<int, QByteArray> SearchResultsModel::roleNames() const {
    return {{IdRole, "hitId"},     {TranscriptIdRole, "transcriptId"}, {SegmentIdRole, "segmentId"},
            {TitleRole, "title"},  {SnippetRole, "snippet"},           {HasTimeRole, "hasTime"},
            {TimeRole, "time"},    {ClockRole, "clock"}};
}

void SearchResultsModel::setHits(const QString& query, std::vector<SearchHit> hits) {
    // A new search is a new list: the rows are not the same hits any more.
    beginResetModel();
    // Query and hits change between the begin and end calls, so a view never pairs one search's
    // rows with another's query.
    query_ = query;
    hits_ = std::move(hits);
    endResetModel();
    // This also notifies for `query`, so it is emitted even when 5 hits replace 5 others.
    emit countChanged();
}

}  // namespace quillora
