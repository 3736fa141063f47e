// AppModel: Recording: start, stop, cancel, and the finish before quitting.
#include "app/app_model.h"

#include <QPointer>

#include "app/app_model_internal.h"
#include "core/date_text.h"

namespace quillora {

// Takes the recorder through start, stop and cancel, each ending in a callback, and turns a
// finished take into a transcript. recordingID_ names the current take, while starting_, stopping_
// and cancelling_ mark a step whose callback is still due; a new start is refused while any of the
// four is set. Stop and finish calls that come during such a step are parked in afterStart_,
// afterStop_ or afterCancel_ and run when it ends. The transcript is made only when a stop
// delivers a result.
std::string AppModel::newTitle(SourceKind kind, Date date) {
    return std::string(kind == SourceKind::meeting ? "Meeting " : "Recording ") + DateText::mediumDateShortTime(date);
}

void AppModel::startRecording(bool meeting) {
    startRecording(meeting, [this](bool ok) { emit recordingStarted(ok); });
}

void AppModel::startRecording(bool meeting, std::function<void(bool)> done) {
    if (recordingID_ || starting_ || stopping_ || cancelling_) {
        if (done) done(false);
        return;
    }
    // Made before the recorder starts, because the take's folder is found by it. The transcript
    // gets the same id on stop and so belongs to that folder.
    const Uuid id = Uuid::generate();
    recordingID_ = id;
    starting_ = true;
    pausePlayerForRecording();
    QPointer<AppModel> self(this);
    recorder_->start(store_.folder(id), languageID_, meeting, [self, done](bool ok) {
        if (!self) return;
        // Runs the parked calls before done hears of the start.
        self->startEnded(ok);
        if (done) done(ok);
    });
}

void AppModel::startEnded(bool ok) {
    starting_ = false;
    // After a failed start a parked stop finds no take and answers nullopt.
    if (!ok) recordingID_.reset();
    // Stops and quits that came while the recorder prepared go ahead now.
    auto waiting = std::move(afterStart_);
    // Emptied before the loop, so a call parked by one of these waits for the next round and the
    // list being walked stays unchanged.
    afterStart_.clear();
    for (auto& w : waiting) w();
}

void AppModel::stopRecording() {
    stopRecording([this](std::optional<Uuid> id) { emit recordingStopped(id ? qs(id->text()) : QString()); });
}

void AppModel::stopRecording(std::function<void(std::optional<Uuid>)> done) {
    if (starting_) {
        afterStart_.push_back([this, done] { stopRecording(done); });
        return;
    }
    if (!recordingID_) {
        if (stopping_) {
            afterStop_.push_back(std::move(done));  // the same take: one transcript, no alert
        } else if (cancelling_) {
            afterCancel_.push_back([done] {
                if (done) done(std::nullopt);
            });
        } else if (done) {
            done(std::nullopt);
        }
        return;
    }
    const Uuid id = *recordingID_;
    // From here on stopping_ stands for the take: a second stop joins afterStop_ and gets the same
    // id, and the recorder is not asked twice.
    recordingID_.reset();
    stopping_ = true;
    afterStop_.push_back(std::move(done));
    QPointer<AppModel> self(this);
    recorder_->stop([self, id](std::optional<RecorderResult> result) {
        if (!self) return;
        std::optional<Uuid> made;
        if (!result) {
            self->setAlert(std::string("Nothing was recorded."));
        } else {
            const Date now = Date::now();
            Transcript t;
            t.id = id;
            t.source = result->meeting ? SourceKind::meeting : SourceKind::recording;
            t.title = newTitle(t.source, now);
            t.created = now;
            t.duration = result->duration;
            t.localeID = self->languageID_;
            t.segments = std::move(result->segments);
            t.audioFile = result->audioFile.empty() ? std::nullopt : std::optional<std::string>(result->audioFile);
            t.trackFiles = std::move(result->trackFiles);
            t.trackOffset = result->trackOffset;
            // Without a complete live transcript the text is missing or cut short.
            t.needsTranscription = !result->liveRan || !result->liveComplete;
            self->insert(std::move(t));
            self->setSelection(id);
            made = id;
        }
        // Reached with or without a result, so the callers in afterStop_ get their answer; nullopt
        // tells them that no transcript was made.
        self->stopEnded(made);
    });
}

void AppModel::stopEnded(std::optional<Uuid> id) {
    // Cleared before the callbacks run, so that one of them may start the next recording.
    stopping_ = false;
    auto waiting = std::move(afterStop_);
    afterStop_.clear();
    for (auto& w : waiting)
        if (w) w(id);
}

void AppModel::cancelRecording() {
    cancelRecording([this] { emit recordingCancelled(); });
}

void AppModel::cancelRecording(std::function<void()> done) {
    if (starting_) {
        afterStart_.push_back([this, done] { cancelRecording(done); });
        return;
    }
    if (stopping_) {  // the take is being saved already; it is kept
        afterStop_.push_back([done](std::optional<Uuid>) {
            if (done) done();
        });
        return;
    }
    // With the id gone, a stop during the cancel cannot save the take; it waits in afterCancel_
    // and gets nullopt.
    recordingID_.reset();
    cancelling_ = true;
    QPointer<AppModel> self(this);
    recorder_->cancel([self, done] {
        if (!self) return;
        self->cancelling_ = false;
        auto waiting = std::move(self->afterCancel_);
        self->afterCancel_.clear();
        if (done) done();
        for (auto& w : waiting) w();
    });
}

void AppModel::finishRecording(std::function<void()> done) {
    if (starting_) {
        afterStart_.push_back([this, done] { finishRecording(done); });
    } else if (recordingID_ || stopping_) {
        // Serves both cases: a running take is stopped, and one already being stopped only gets
        // this callback added.
        stopRecording([done](std::optional<Uuid>) {
            if (done) done();
        });
    } else if (cancelling_) {
        afterCancel_.push_back(done);
    } else if (done) {
        done();
    }
}

void AppModel::finishRecordingForQuit() {
    finishRecording([this] { emit recordingFinished(); });
}

}  // namespace quillora
