#pragma once
#include <QObject>

class QSocketNotifier;

namespace quillora {

// Turns SIGTERM and SIGINT into a Qt signal on the main thread: the handler only writes the
// signal number to a pipe, which a socket notifier reads. Make it before any worker thread
// exists, so the handlers are in place for the whole process and every thread inherits the mask.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    // Installs the handlers and the pipe; call first thing in main, before any thread starts.
    // Safe to call again. Signals that arrive before a relay exists wait in the pipe.
    static bool installHandlers();

    explicit SignalRelay(QObject* parent = nullptr);
    ~SignalRelay() override;

signals:
    void quitRequested(int signalNumber);

private:
    void readPending();
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quillora
