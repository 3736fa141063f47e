#pragma once
#include <memory>

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/file_chooser.h"
#include "app/quit_controller.h"

namespace quillora::ui {

// What the windows need of the application beyond the model: the one way to quit and the
// file chooser of the importer. Follows the application's activity to flush pending saves.
class Shell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application.")
    Q_PROPERTY(bool quitWaiting READ quitWaiting NOTIFY quitWaitingChanged)
    Q_PROPERTY(quillora::FileChooser* fileChooser READ fileChooser CONSTANT)
public:
    Shell(QuitController::Operations ops, FileChooser* chooser, QObject* parent = nullptr);

    // Window close and Ctrl+Q come here.
    Q_INVOKABLE void requestQuit();
    // SIGTERM and SIGINT: nobody is there to read an alert, so a failed save does not hold it.
    void requestUnattendedQuit();
    // The desktop session is ending (the session manager asks for the data first).
    void sessionEnding();
    bool quitWaiting() const { return controller_.waiting(); }
    FileChooser* fileChooser() const { return chooser_; }
    QuitController& controller() { return controller_; }

signals:
    void quitWaitingChanged();

private:
    void request(QuitController::Asker asker);

    QuitController controller_;
    FileChooser* chooser_;
};

}  // namespace quillora::ui
