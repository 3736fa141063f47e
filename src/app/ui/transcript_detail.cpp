/*
 * Copies one transcript's state from the model into members and signals when a fresh copy differs.
 * Setting a model or an id reads everything; later the model's own signals start the matching
 * reader, which fetches, compares, stores and then emits.
 */
#include "app/ui/transcript_detail.h"

namespace quillora::ui {

TranscriptDetail::TranscriptDetail(QObject* parent) : QObject(parent) {}

void TranscriptDetail::setModel(AppModel* model) {
    if (model_ == model) return;
    // The old model may live on; still connected, its signals would keep starting reads here.
    if (model_) disconnect(model_, nullptr, this, nullptr);
    model_ = model;
    reconnect();
    emit modelChanged();
    readAll();
}

void TranscriptDetail::setTranscriptId(const QString& id) {
    if (id_ == id) return;
    id_ = id;
    emit transcriptIdChanged();
    readAll();
}

void TranscriptDetail::reconnect() {
    if (!model_) return;
    connect(model_, &AppModel::transcriptChanged, this, [this](const QString& changed) {
        // Ids match whatever their case: a change reported for "AB1" refreshes a view holding
        // "ab1".
        if (changed.compare(id_, Qt::CaseInsensitive) == 0) readInfo();
    });
    // Insertions, deletions and the first load.
    connect(model_, &AppModel::transcriptsChanged, this, [this] {
        readInfo();
        readJob();
    });
    connect(model_, &AppModel::jobsChanged, this, &TranscriptDetail::readJob);
    connect(model_, &AppModel::summarizingChanged, this, &TranscriptDetail::readSummarizing);
}

void TranscriptDetail::readAll() {
    readInfo();
    readJob();
    readSummarizing();
}

void TranscriptDetail::readInfo() {
    QVariantMap info = model_ && !id_.isEmpty() ? model_->transcriptInfo(id_) : QVariantMap();
    QUrl audio = model_ && !id_.isEmpty() ? model_->audioUrl(id_) : QUrl();
    // The map and the URL share one signal, so a change in either is enough to emit.
    if (info == info_ && audio == audioUrl_) return;
    info_ = std::move(info);
    audioUrl_ = std::move(audio);
    emit infoChanged();
}

void TranscriptDetail::readJob() {
    const bool has = model_ && !id_.isEmpty();
    // The other job values are asked for only while busy; an idle transcript gets false, 0 and an
    // empty status.
    const bool busy = has && model_->isBusy(id_);
    const bool cancel = busy && model_->canCancelJob(id_);
    const double progress = busy ? model_->jobProgress(id_) : 0;
    const QString status = busy ? model_->jobStatus(id_) : QString();
    if (busy == busy_ && cancel == canCancel_ && progress == progress_ && status == status_) return;
    busy_ = busy;
    canCancel_ = cancel;
    progress_ = progress;
    status_ = status;
    emit jobChanged();
}

void TranscriptDetail::readSummarizing() {
    const bool now = model_ && !id_.isEmpty() && model_->isSummarizing(id_);
    if (now == summarizing_) return;
    summarizing_ = now;
    emit summarizingChanged();
}

}  // namespace quillora::ui
