/*
 * Starts an X server, optionally with openbox on it, runs an application there and reads window
 * facts from the text that command-line tools print. Each tool runs in the server's environment,
 * which carries the display number read at start, so running() has to hold before other calls mean
 * anything. An application gets folders of its own, and a search for its window begins as soon as
 * its process has started. Waits are bounded by the two guards, and a failed lookup comes back as
 * an empty value.
 */
#include "ui/support/x_display.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include "app/instance_lock.h"

namespace quillora::test {

// With -displayfd 1 the server picks a free display number itself and writes it to its standard
// output, so several servers can run side by side.
XServer::XServer(const QString& screen, bool windowManager) {
    server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // The server writes its display number once it accepts clients.
    while (server_.waitForReadyRead(kDisplayGuardMs)) {
        out_ += server_.readAllStandardOutput();
        if (out_.contains('\n')) break;
    }
    // Output "99" with its newline becomes ":99".
    display_ = QStringLiteral(":") + QString::fromLatin1(out_.trimmed());
    if (!windowManager || !running()) return;

    // openbox runs its start-up command once it manages the screen; that line is the sign.
    managed_ = false;
    QProcessEnvironment env = environment();
    // openbox looks for its configuration and cache below these folders; the temporary ones keep
    // the user's own settings out.
    env.insert(QStringLiteral("HOME"), home_.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home_.filePath(QStringLiteral("cache")));
    windowManager_.setProcessEnvironment(env);
    windowManager_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                                                     QStringLiteral("echo managing")});
    QByteArray said;
    while (!managed_ && windowManager_.waitForReadyRead(kDisplayGuardMs)) {
        said += windowManager_.readAllStandardOutput();
        managed_ = said.contains("managing");
    }
}

XServer::~XServer() {
    // The window manager goes first, as it is a client of the server. A process that ignores
    // SIGTERM for the whole guard is killed.
    for (QProcess* p : {&windowManager_, &server_}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(kExitGuardMs)) {
            p->kill();
            p->waitForFinished();
        }
    }
}

// managed_ starts out true and turns false just while openbox is awaited, so without a window
// manager the server alone decides.
bool XServer::running() const {
    return server_.state() == QProcess::Running && out_.contains('\n') && managed_;
}

QProcessEnvironment XServer::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    return env;
}

// Returns nothing when the tool cannot start or outlasts the guard. The exit code is not looked
// at, so callers judge by the output.
QByteArray XServer::run(const QString& program, const QStringList& arguments) const {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(program, arguments);
    if (!p.waitForFinished(kExitGuardMs)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return p.readAllStandardOutput();
}

// Without picture data the result is a null image, which the conversion leaves null.
QImage XServer::grab(const QString& window) const {
    return QImage::fromData(run(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")}), "PNG")
        .convertToFormat(QImage::Format_RGB32);
}

namespace {

// The numbers after "NAME(TYPE) = " in what xprop prints for one property.
QList<int> cardinals(const QByteArray& said) {
    QList<int> numbers;
    // "_NET_FRAME_EXTENTS(CARDINAL) = 1, 2, 20, 5" gives 1, 2, 20, 5. An answer without "=" gives
    // an empty list, and parts that are no numbers are skipped.
    const int equals = said.indexOf('=');
    if (equals < 0) return numbers;
    for (const QByteArray& part : said.mid(equals + 1).split(',')) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok);
        if (ok) numbers << n;
    }
    return numbers;
}

}  // namespace

QRect XServer::geometry(const QString& window) const {
    // "Absolute upper-left X:  1", "Width: 1000", …: the window itself, wherever its frame is.
    const QString said = QString::fromLatin1(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}));
    // The sign is part of the pattern because a window may lie left of or above the screen's
    // corner.
    auto value = [&](const QString& key) {
        const QRegularExpressionMatch m = QRegularExpression(QRegularExpression::escape(key) + QStringLiteral(":\\s*(-?\\d+)")).match(said);
        return m.hasMatch() ? std::optional<int>(m.captured(1).toInt()) : std::nullopt;
    };
    const auto x = value(QStringLiteral("Absolute upper-left X")), y = value(QStringLiteral("Absolute upper-left Y"));
    const auto w = value(QStringLiteral("Width")), h = value(QStringLiteral("Height"));
    if (!x || !y || !w || !h) return {};
    return {*x, *y, *w, *h};
}

std::optional<QMargins> XServer::frameExtents(const QString& window) const {
    // Left, right, top, bottom.
    const QList<int> n = cardinals(run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")}));
    if (n.size() != 4) return std::nullopt;
    // QMargins takes left, top, right, bottom, hence the swapped middle indices: 1, 2, 20, 5
    // becomes left 1, top 20, right 2, bottom 5.
    return QMargins(n[0], n[2], n[1], n[3]);
}

QSize XServer::minimumSize(const QString& window) const {
    const QString said = QString::fromLatin1(run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_NORMAL_HINTS")}));
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("minimum size: (\\d+) by (\\d+)")).match(said);
    return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : QSize(0, 0);
}

QRect XServer::workArea() const {
    const QList<int> n = cardinals(run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")}));
    // The property holds four numbers for each desktop; the first four are the first desktop's.
    if (n.size() >= 4) return {n[0], n[1], n[2], n[3]};
    // No window manager: the whole screen.
    const QString said = QString::fromLatin1(run(QStringLiteral("xwininfo"), {QStringLiteral("-root")}));
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("-geometry (\\d+)x(\\d+)")).match(said);
    return m.hasMatch() ? QRect(0, 0, m.captured(1).toInt(), m.captured(2).toInt()) : QRect();
}

AppOnDisplay::AppOnDisplay(const XServer& x, const QString& executable,
                           const std::function<void(const std::filesystem::path&)>& fillLibrary,
                           const QStringList& extraEnvironment)
    : x_(x) {
    // The library is filled before the start, so the application finds it complete.
    QDir().mkpath(library());
    if (fillLibrary) fillLibrary(library().toStdString());
    const QString runtime = base_.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = x.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QUILLORA_LIBRARY"), library());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), base_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), base_.filePath(QStringLiteral("data")));
    // No session bus: nothing is started on its behalf and no desktop setting leaks in.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    // Split at the first "=", so "A=b=c" sets A to "b=c". Coming last, these pairs override the
    // settings above.
    for (const QString& pair : extraEnvironment) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    app_.setProcessEnvironment(env);
    app_.start(executable, {});
    if (app_.waitForStarted()) find();
}

AppOnDisplay::~AppOnDisplay() {
    for (QProcess* p : {&finder_, &app_}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->kill();
        p->waitForFinished();
    }
}

// Needs the application's process id, so it is called after the start. With --sync the tool waits
// until a window matches.
void AppOnDisplay::find() {
    finder_.setProcessEnvironment(x_.environment());
    finder_.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                              QStringLiteral("--pid"), QString::number(app_.processId())});
    finder_.waitForStarted();
}

// A search gives up when a window it looks at is destroyed meanwhile (other starts come and go),
// so it is started again while the application runs.
QString AppOnDisplay::window() {
    if (!window_.isEmpty()) return window_;
    QElapsedTimer guard;
    guard.start();
    for (;;) {
        // One guard covers all searches: if the first ends empty after 170 s, the next has 10 s
        // left.
        const qint64 left = kDisplayGuardMs - guard.elapsed();
        if (left <= 0) break;
        if (finder_.state() != QProcess::NotRunning && !finder_.waitForFinished(int(left))) break;
        window_ = QString::fromLatin1(finder_.readAllStandardOutput()).section('\n', 0, 0).trimmed();
        if (!window_.isEmpty()) return window_;
        if (app_.state() != QProcess::Running) break;
        find();
        if (finder_.state() == QProcess::NotRunning) break;
    }
    finder_.kill();
    finder_.waitForFinished();
    return {};
}

void AppOnDisplay::stop(std::vector<std::string>& problems) {
    finder_.kill();
    finder_.waitForFinished();
    app_.terminate();
    if (!app_.waitForFinished(kExitGuardMs)) {
        problems.push_back("SIGTERM did not end it; stderr: " + app_.readAllStandardError().toStdString());
        app_.kill();
        app_.waitForFinished();
        return;
    }
    // A process ended by SIGTERM's default action does not count as a normal exit, so the
    // application has to handle the signal itself. The lock is tried just after a clean exit.
    if (app_.exitStatus() != QProcess::NormalExit || app_.exitCode() != 0)
        problems.push_back("exit " + std::to_string(app_.exitCode()) + "; stderr: " + app_.readAllStandardError().toStdString());
    else if (!InstanceLock(library().toStdString()).acquired())
        problems.push_back("the library stayed locked after the exit");
}

}  // namespace quillora::test
