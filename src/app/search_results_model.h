#pragma once
#include <vector>

#include <QAbstractListModel>

#include "core/search.h"

namespace quillora {

// The hits of the last search over the whole library (at most 300, in library order), exactly
// those of Search::search for the trimmed query. Filled by AppModel::search.
class SearchResultsModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString query READ query NOTIFY countChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,  // "hitId": the hit's identity (unique per row)
        TranscriptIdRole,           // "transcriptId"
        SegmentIdRole,              // "segmentId": "" for a title hit
        TitleRole,                  // "title"
        SnippetRole,                // "snippet"
        HasTimeRole,                // "hasTime": false for a title hit
        TimeRole,                   // "time": seconds (0 for a title hit)
        ClockRole,                  // "clock": the time as "m:ss", "" for a title hit
    };

    explicit SearchResultsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(hits_.size()); }
    // The trimmed query the hits belong to.
    QString query() const { return query_; }
    const std::vector<SearchHit>& hits() const { return hits_; }

    void setHits(const QString& query, std::vector<SearchHit> hits);

signals:
    void countChanged();

private:
    QString query_;
    std::vector<SearchHit> hits_;
};

}  // namespace quillora
