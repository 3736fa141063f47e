#pragma once
#include <functional>

namespace quillora {

// Decides what a request to quit does. Every way of quitting (window close, Ctrl+Q, SIGTERM,
// SIGINT) ends in request(), so a recording under way is finished and stored first whatever
// asked. Qt-free: the model operations are handed in, so the logic is tested without a window.
class QuitController {
public:
    // Who asked. A person at the window reads the alert of a failed save; a signal or the end of
    // the desktop session has nobody to read it and must not be kept waiting.
    enum class Asker { Person, System };

    struct Operations {
        // Writes pending saves; false when one failed (the model shows the alert).
        std::function<bool()> flushSaves;
        // The recorder is preparing, recording, paused or saving.
        std::function<bool()> recordingUnderWay;
        // Brings the recording sheet forward.
        std::function<void()> showRecorder;
        // Finishes the recording (stops and stores it), then calls back, on the main thread.
        std::function<void(std::function<void()>)> finishRecordingThen;
        // Leaves the event loop.
        std::function<void()> quit;
    };

    explicit QuitController(Operations ops);

    void request(Asker asker = Asker::Person);
    // The application stopped being active: write what is pending.
    void deactivated();

    bool waiting() const { return waiting_; }
    bool quitting() const { return quitting_; }

private:
    void finish();

    Operations ops_;
    bool waiting_ = false;
    bool quitting_ = false;
    // A failed flush holds a person's first quit so the alert can be read; the next one goes
    // through. A quit that goes through leaves what could not be written as it was on disk.
    bool heldForFailure_ = false;
};

}  // namespace quillora
