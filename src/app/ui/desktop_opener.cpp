/*
 * Runs the opener program as a child process and turns its outcome into one bool for the caller. A
 * replacement set by setOpener() takes the whole call, `done` included, and no process is made.
 * Otherwise the QProcess outlives open() and deletes itself once its outcome is known.
 */
#include "app/ui/desktop_opener.h"

#include <memory>
#include <utility>

#include <QProcess>

namespace quillora::ui {

namespace {

DesktopOpener::Opener& replacement() {
    static DesktopOpener::Opener opener;
    return opener;
}

}  // namespace

QString DesktopOpener::program() {
    const QString named = qEnvironmentVariable("QUILLORA_OPENER");
    return named.isEmpty() ? QStringLiteral("xdg-open") : named;
}

void DesktopOpener::setOpener(Opener opener) { replacement() = std::move(opener); }

void DesktopOpener::open(const QUrl& url, Done done) {
    if (replacement()) {
        replacement()(url, std::move(done));
        return;
    }
    auto* process = new QProcess();
    // Finished and failed-to-start can both arrive for one run; the answer is given once.
    auto answer = std::make_shared<Done>(std::move(done));
    // Emptying the callback before calling it makes a second outcome a no-op; deleteLater is
    // needed because this runs inside the process's own signal.
    auto finish = [process, answer](bool opened) {
        if (*answer) std::exchange(*answer, {})(opened);
        process->deleteLater();
    };
    // Other errors, such as a crash, are left to finished, which reports them as not opened.
    QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) finish(false);
    });
    QObject::connect(process, &QProcess::finished, process, [finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
    });
    process->setProgram(program());
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
}

}  // namespace quillora::ui
