#pragma once
// The real executable on an X server of its own (Xvfb), optionally under a window manager,
// driven with xdotool and looked at through pictures of its window.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QMargins>
#include <QProcess>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>

namespace quillora::test {

// Failure guards only: on a busy machine a start can take tens of seconds.
inline constexpr int kDisplayGuardMs = 180'000;
inline constexpr int kExitGuardMs = 60'000;

class XServer {
public:
    // `screen` as Xvfb takes it ("1440x900x24"). With `windowManager`, openbox runs on it and
    // manages windows before the constructor returns.
    explicit XServer(const QString& screen, bool windowManager = false);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool running() const;
    QString display() const { return display_; }
    // The system's environment pointed at this display.
    QProcessEnvironment environment() const;
    // Runs a tool on this display to its end; what it wrote to its standard output.
    QByteArray run(const QString& program, const QStringList& arguments) const;
    // A window's contents as they are on the screen ("" when the picture could not be taken).
    QImage grab(const QString& window) const;
    // A window's own area in screen coordinates, without the frame drawn around it (empty when
    // there is no such window).
    QRect geometry(const QString& window) const;
    // The frame the window manager draws around a window, none before it framed the window.
    std::optional<QMargins> frameExtents(const QString& window) const;
    // The smallest size a window asks for, (0, 0) when it asks for none.
    QSize minimumSize(const QString& window) const;
    // The part of the screen the window manager gives to windows.
    QRect workArea() const;

private:
    QProcess server_;
    QProcess windowManager_;
    QTemporaryDir home_;
    QByteArray out_;
    QString display_;
    bool managed_ = true;
};

// One start of an executable with a library, runtime folder and settings of its own, no session
// bus and no desktop setting leaking in.
class AppOnDisplay {
public:
    AppOnDisplay(const XServer& x, const QString& executable,
                 const std::function<void(const std::filesystem::path& library)>& fillLibrary,
                 const QStringList& extraEnvironment = {});
    ~AppOnDisplay();
    AppOnDisplay(const AppOnDisplay&) = delete;
    AppOnDisplay& operator=(const AppOnDisplay&) = delete;

    QString library() const { return base_.filePath(QStringLiteral("Library")); }
    QProcess& process() { return app_; }
    // Its visible window's id once shown; "" when none appeared within the guard or it ended.
    QString window();
    // SIGTERM and a clean exit that frees the library; what went wrong is added to `problems`.
    void stop(std::vector<std::string>& problems);

private:
    void find();

    const XServer& x_;
    QTemporaryDir base_;
    QProcess app_;
    QProcess finder_;  // xdotool, waiting for the application's visible window
    QString window_;
};

}  // namespace quillora::test
