#include "app/quit_controller.h"

#include <utility>

namespace quillora {

QuitController::QuitController(Operations ops) : ops_(std::move(ops)) {}

void QuitController::request(Asker asker) {
    if (waiting_ || quitting_) return;  // folds into the quit already under way
    const bool flushed = ops_.flushSaves();
    if (!flushed && asker == Asker::Person && !heldForFailure_) {
        heldForFailure_ = true;
        return;
    }
    heldForFailure_ = false;
    if (ops_.recordingUnderWay()) {
        waiting_ = true;
        ops_.showRecorder();
        ops_.finishRecordingThen([this] {
            waiting_ = false;
            finish();
        });
        return;
    }
    finish();
}

void QuitController::deactivated() {
    if (quitting_) return;
    ops_.flushSaves();
}

void QuitController::finish() {
    if (quitting_) return;
    quitting_ = true;
    // Edits made while the recording was being finished are written too.
    ops_.flushSaves();
    ops_.quit();
}

}  // namespace quillora
