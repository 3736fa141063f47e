#include "app/ui/shell.h"

#include <QGuiApplication>
#include <utility>

namespace quillora::ui {

Shell::Shell(QuitController::Operations ops, FileChooser* chooser, QObject* parent)
    : QObject(parent), controller_(std::move(ops)), chooser_(chooser) {
    // Moving between the application's own windows keeps it active; only leaving it flushes.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) controller_.deactivated();
    });
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &Shell::sessionEnding);
}

// Write what can be written now, without waiting on anybody: the session manager ends the
// application after.
void Shell::sessionEnding() { controller_.deactivated(); }

void Shell::requestQuit() { request(QuitController::Asker::Person); }

void Shell::requestUnattendedQuit() { request(QuitController::Asker::System); }

void Shell::request(QuitController::Asker asker) {
    const bool before = controller_.waiting();
    controller_.request(asker);
    if (controller_.waiting() != before) emit quitWaitingChanged();
}

}  // namespace quillora::ui
