/*
 * Carries signal numbers from the handler to the Qt event loop over one process-wide pipe. The
 * constructor installs the handlers and watches the read end; readPending() then emits one
 * quitRequested per byte. The destructor restores the default actions but leaves the pipe open, so
 * a later installHandlers() reuses it.
 */
#include "app/signal_relay.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace quillora {
namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int signo) {
    // The interrupted code may be about to read errno, so a failed write must not change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // Nothing to do when the pipe is full: a quit is already pending.
    [[maybe_unused]] const auto n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool SignalRelay::installHandlers() {
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

SignalRelay::SignalRelay(QObject* parent) : QObject(parent) {
    if (!installHandlers()) return;
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalRelay::readPending);
}

SignalRelay::~SignalRelay() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void SignalRelay::readPending() {
    unsigned char buffer[16];
    ssize_t n;
    // The read end is non-blocking: an empty pipe ends the loop instead of stalling the main
    // thread.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) emit quitRequested(buffer[i]);
    }
}

}  // namespace quillora
