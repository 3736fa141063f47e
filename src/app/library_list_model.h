#pragma once
#include <functional>
#include <vector>

#include <QAbstractListModel>

#include "core/transcript.h"

namespace quillora {

class AppModel;

// The library for the sidebar: one row per transcript, newest first, in the application
// model's order. Reads the model's own list (no copy). Rows are inserted, removed and changed
// one at a time; the only reset is the first load.
class LibraryListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,  // "transcriptId": the id text
        TitleRole,                  // "title"
        MetaRole,                   // "meta": medium date and short time, " · ", the duration in words
        SourceRole,                 // "source": "recording", "meeting" or "imported"
        NeedsTranscriptionRole,     // "needsTranscription"
        HasAudioRole,               // "hasAudio": `audioFile` is set
        FirstSegmentRole,           // "firstSegment": text of the first segment, "" when none
        WordCountRole,              // "wordCount"
        HasJobRole,                 // "hasJob": an import or a transcription runs for it
        JobProgressRole,            // "jobProgress": 0 to 1 (0 without a job)
        JobStatusRole,              // "jobStatus": the line beside the progress ("" without a job)
        CanCancelRole,              // "canCancel": the job is a transcription (an import's cannot be)
        SummarizingRole,            // "summarizing": its summary is being made
        DurationRole,               // "duration": seconds
    };

    explicit LibraryListModel(AppModel& model);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const;

    // The row of a transcript id text, -1 when none.
    Q_INVOKABLE int rowOf(const QString& transcriptId) const;
    Q_INVOKABLE QString idAt(int row) const;

signals:
    void countChanged();

private:
    friend class AppModel;
    // Called by the model around its own changes of the list.
    void beginInsert(int row);
    void endInsert();
    void beginRemove(int row);
    void endRemove();
    void rowChanged(int row, const QList<int>& roles = {});
    void beginReset();
    void endReset();

    AppModel& model_;
};

}  // namespace quillora
