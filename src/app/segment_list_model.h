#pragma once
#include <QAbstractListModel>

#include "core/transcript.h"

namespace quillora {

class AppModel;

// The segments of one transcript for the transcript view, read from the application model's
// list (no copy). A text edit changes one row; only a transcription's new segments reset it.
// When the transcript is deleted the model has no rows.
class SegmentListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString transcriptId READ transcriptIdText CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,  // "segmentId": the id text
        StartRole,                  // "start": seconds
        EndRole,                    // "end": seconds
        ClockRole,                  // "clock": the start as "m:ss" or "h:mm:ss"
        SpeakerRole,                // "speaker": "Me", "Others" or "" without a speaker
        SpeakerKindRole,            // "speakerKind": "me", "others" or ""
        TextRole,                   // "text"
    };

    SegmentListModel(AppModel& model, Uuid transcript, QObject* parent = nullptr);

    const Uuid& transcript() const { return transcript_; }
    QString transcriptIdText() const;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const;

    // The row of a segment id text, -1 when none.
    Q_INVOKABLE int rowOf(const QString& segmentId) const;
    // The row of the last segment starting at or before `seconds`, -1 when none (bisection).
    Q_INVOKABLE int indexAt(double seconds) const;

signals:
    void countChanged();

private:
    friend class AppModel;
    // Called by the model: `before` is the segment list as the views last saw it.
    void segmentsChanged(const std::vector<Segment>& before);
    void rowChanged(int row);
    void clear();

    const std::vector<Segment>* segments() const;

    AppModel& model_;
    Uuid transcript_;
    bool gone_ = false;
    int shownCount_ = 0;
};

}  // namespace quillora
