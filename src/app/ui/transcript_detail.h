/*
 * Serves property bindings from stored copies, so reading a value does not call the model. The
 * copies form three groups, each with its own signal: the info map with the audio URL, the four
 * job values, and the summarizing flag. Private readers refresh a group as a whole and signal
 * after storing it, so a handler finds the new values in place. The getters unpack the info map by
 * key at each read.
 */
#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/app_model.h"

namespace quillora::ui {

// One transcript of the model as the views show it: every value a property that notifies when
// the model changes it, so a view never reads a value once and keeps it. Neutral values (and
// `present` false) while the transcript is not in the library.
class TranscriptDetail : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(quillora::AppModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString transcriptId READ transcriptId WRITE setTranscriptId NOTIFY transcriptIdChanged)

    Q_PROPERTY(bool present READ present NOTIFY infoChanged)
    Q_PROPERTY(QString title READ title NOTIFY infoChanged)
    Q_PROPERTY(QString meta READ meta NOTIFY infoChanged)
    Q_PROPERTY(QString source READ source NOTIFY infoChanged)
    Q_PROPERTY(QString localeID READ localeID NOTIFY infoChanged)
    Q_PROPERTY(QString languageName READ languageName NOTIFY infoChanged)
    Q_PROPERTY(int wordCount READ wordCount NOTIFY infoChanged)
    Q_PROPERTY(int segmentCount READ segmentCount NOTIFY infoChanged)
    Q_PROPERTY(bool needsTranscription READ needsTranscription NOTIFY infoChanged)
    Q_PROPERTY(bool hasAudioFile READ hasAudioFile NOTIFY infoChanged)
    Q_PROPERTY(bool hasSummary READ hasSummary NOTIFY infoChanged)
    Q_PROPERTY(QString summaryOverview READ summaryOverview NOTIFY infoChanged)
    Q_PROPERTY(QStringList summaryKeyPoints READ summaryKeyPoints NOTIFY infoChanged)
    Q_PROPERTY(QStringList summaryActionItems READ summaryActionItems NOTIFY infoChanged)
    // The playable audio, empty when none.
    Q_PROPERTY(QUrl audioUrl READ audioUrl NOTIFY infoChanged)

    // A job (import or transcription) runs for it.
    Q_PROPERTY(bool busy READ busy NOTIFY jobChanged)
    Q_PROPERTY(bool canCancelJob READ canCancelJob NOTIFY jobChanged)
    Q_PROPERTY(double jobProgress READ jobProgress NOTIFY jobChanged)
    Q_PROPERTY(QString jobStatus READ jobStatus NOTIFY jobChanged)

    Q_PROPERTY(bool summarizing READ summarizing NOTIFY summarizingChanged)

public:
    explicit TranscriptDetail(QObject* parent = nullptr);

    AppModel* model() const { return model_; }
    // Null is accepted and leads to neutral values. modelChanged() is emitted before the values
    // are read again; their own signals follow where they differ.
    void setModel(AppModel* model);
    QString transcriptId() const { return id_; }
    // Model and id may be set in either order: the readers store neutral values until both are
    // there.
    void setTranscriptId(const QString& id);

    // Tests for the key alone, so an info map without "id" counts as no transcript whatever else
    // it holds.
    bool present() const { return info_.contains(QStringLiteral("id")); }
    QString title() const { return text("title"); }
    QString meta() const { return text("meta"); }
    QString source() const { return text("source"); }
    QString localeID() const { return text("localeID"); }
    QString languageName() const { return text("languageName"); }
    // A missing key or a value that is no number gives 0.
    int wordCount() const { return info_.value(QStringLiteral("wordCount")).toInt(); }
    int segmentCount() const { return info_.value(QStringLiteral("segmentCount")).toInt(); }
    bool needsTranscription() const { return flag("needsTranscription"); }
    bool hasAudioFile() const { return flag("hasAudioFile"); }
    bool hasSummary() const { return flag("hasSummary"); }
    QString summaryOverview() const { return text("summaryOverview"); }
    QStringList summaryKeyPoints() const { return info_.value(QStringLiteral("summaryKeyPoints")).toStringList(); }
    QStringList summaryActionItems() const { return info_.value(QStringLiteral("summaryActionItems")).toStringList(); }
    QUrl audioUrl() const { return audioUrl_; }

    bool busy() const { return busy_; }
    bool canCancelJob() const { return canCancel_; }
    double jobProgress() const { return progress_; }
    QString jobStatus() const { return status_; }
    bool summarizing() const { return summarizing_; }

signals:
    void modelChanged();
    void transcriptIdChanged();
    void infoChanged();
    void jobChanged();
    void summarizingChanged();

private:
    // A missing key yields an invalid QVariant, which converts to an empty string, so no getter
    // needs a check of its own.
    QString text(const char* key) const { return info_.value(QString::fromLatin1(key)).toString(); }
    bool flag(const char* key) const { return info_.value(QString::fromLatin1(key)).toBool(); }
    // Only adds connections; setModel() must drop the old ones first, or one change would start
    // several reads.
    void reconnect();
    void readInfo();
    void readJob();
    void readSummarizing();
    void readAll();

    // Not owned. It turns null when the model is destroyed, and the readers then take the same
    // path as with no model set.
    QPointer<AppModel> model_;
    QString id_;
    // Empty while there is no model or no id; the text, number, list and flag getters then fall
    // back to their neutral values.
    QVariantMap info_;
    QUrl audioUrl_;
    // While this is false, readJob() keeps the three job values below neutral too.
    bool busy_ = false;
    bool canCancel_ = false;
    double progress_ = 0;
    QString status_;
    bool summarizing_ = false;
};

}  // namespace quillora::ui
