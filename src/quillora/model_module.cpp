// The application's model part: makes the application and its model over the library the
// executable (main.cpp) started reading, then opens the window part to show it. A launch that
// finds the library held hands its files over from here and never opens the window part.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <QApplication>
#include <QLoggingCategory>

#include "app/app_model.h"
#include "app/app_services.h"
#include "app/color_scheme.h"
#include "app/file_chooser.h"
#include "app/icon_theme.h"
#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "app/launch_arguments.h"
#include "app/library_load.h"
#include "app/signal_relay.h"
#include "engine/qt/recorder.h"
#include "engine/system_audio_capture.h"
#include "quillora/start.h"
#include "quillora/window_start.h"

namespace {

// The steps of a start as they happen (off unless QT_LOGGING_RULES turns "quillora.start.info"
// on): what quillora-bench startup times.
Q_LOGGING_CATEGORY(lcStart, "quillora.start", QtWarningMsg)

constexpr int kHandOverTimeoutMs = 5000;

// The files of this launch, from the raw command line: absolute paths made here, kept as the
// system's bytes (a name need not be valid text).
std::vector<std::filesystem::path> openedFiles(int argc, char* argv[]) {
    std::error_code ec;
    return quillora::LaunchArguments::openedFiles(std::vector<std::string>(argv + 1, argv + argc),
                                                  std::filesystem::current_path(ec));
}

// Another process owns the library: hand it the files and leave, without touching the library.
int handOver(int argc, char* argv[], const quillora::InstanceLock& lock) {
    const auto files = openedFiles(argc, argv);
    QCoreApplication core(argc, argv);  // no window system needed for this
    const QString said = quillora::InstanceChannel::handOver(lock.root(), files, kHandOverTimeoutMs);
    if (said.isEmpty()) return 0;
    std::fprintf(stderr, "%s\n", qPrintable(said));
    return 1;
}

// The window part, found through this library's run path; never closed, the process ends with it.
// It brings Qt Quick and QML: opened on a thread of its own while the model is made (which
// mostly waits for the library read), their loading comes neither before the model nor between
// the model and the window.
quillora::ShowFunction openWindowPart() {
    void* part = ::dlopen(QUILLORA_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
    const auto show = part ? reinterpret_cast<quillora::ShowFunction>(::dlsym(part, quillora::kShowFunction)) : nullptr;
    if (!show) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "quillora: the window could not be loaded (%s).\n", why ? why : QUILLORA_WINDOW_MODULE);
    }
    return show;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quillora_run(quillora::Start& start) {
    int& argc = start.argc;
    char** argv = start.argv;
    const quillora::InstanceLock& lock = *start.lock;
    // Before QApplication: the platform may start threads of its own.
    quillora::SignalRelay::installHandlers();
    if (lock.state() == quillora::InstanceLock::State::Held) return handOver(argc, argv, lock);
    const std::filesystem::path root = start.root;
    const auto files = openedFiles(argc, argv);

    QApplication::setOrganizationName(QStringLiteral("Quillora"));
    QApplication::setApplicationName(QStringLiteral("Quillora"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLORA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quillora"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication app(argc, argv);
    qCInfo(lcStart, "application");
    // Quitting goes through the quit controller alone; the settings window never keeps it alive.
    app.setQuitOnLastWindowClosed(false);
    quillora::IconTheme::install();
    // The desktop's light or dark scheme, installed before any window exists and followed after.
    quillora::ColorScheme colorScheme;

    // Later launches on this library hand their files over here. Without the socket the
    // application still works; those launches say so and leave.
    QString channelError;
    quillora::InstanceChannel channel(quillora::InstanceChannel::nameFor(lock.root(), &channelError));
    if (!channelError.isEmpty() || !channel.listen())
        std::fprintf(stderr, "quillora: later launches cannot hand files to this one. %s\n", qPrintable(channelError));

    // The real recorder, and this computer's sound for a meeting's "Others" track.
    quillora::Recorder::systemAudioFactory = [] {
        return std::unique_ptr<quillora::SystemAudioSource>(std::make_unique<quillora::SystemAudioCapture>());
    };
    quillora::AppServices::setDefaultRecorderFactory(
        [] { return std::unique_ptr<quillora::RecorderControl>(std::make_unique<quillora::Recorder>()); });

    quillora::SignalRelay relay;
    // Once the model begins taking the library, not before: the application opens its own
    // plugins before (the loader opens one library at a time), and the window part registers its
    // views' plugin as it opens, which Qt does not guard against a plugin look-up at the same
    // time. Nor while the model makes its threads: making one waits while the loader opens a
    // library. From the take on the model reads, and makes no thread and looks up no plugin.
    std::future<quillora::ShowFunction> windowPart;
    const auto openWindow = [&windowPart] { windowPart = std::async(std::launch::async, openWindowPart); };
    if (start.libraryLoad) start.libraryLoad->onTake(openWindow);
    quillora::AppServices services = quillora::AppServices::defaults();
    services.libraryRoot = root;
    services.libraryLoad = std::move(start.libraryLoad);
    quillora::AppModel model(std::move(services));
    if (!windowPart.valid()) openWindow();  // the model read the library itself
    qCInfo(lcStart, "model %d", model.library()->rowCount());
    quillora::AppModel::setShared(&model);
    if (!files.empty()) model.importFiles(files);
    QObject::connect(&channel, &quillora::InstanceChannel::filesReceived, &model,
                     [&model](const std::vector<std::filesystem::path>& more) { model.importFiles(more); });
    quillora::DialogFileChooser chooser;

    quillora::WindowStart window;
    window.model = &model;
    window.chooser = &chooser;
    window.relay = &relay;
    window.channel = &channel;
    window.quit.flushSaves = [&model] { return model.flushSaves(); };
    window.quit.recordingUnderWay = [&model] {
        return model.recorder()->phase() != quillora::RecorderControl::Phase::Idle;
    };
    window.quit.showRecorder = [&model] { model.setShowRecorder(true); };
    window.quit.finishRecordingThen = [&model](std::function<void()> done) { model.finishRecording(std::move(done)); };
    window.quit.quit = [] { QCoreApplication::quit(); };

    const quillora::ShowFunction show = windowPart.get();
    const int code = show ? show(window) : 1;
    // The windows are gone; the model cancels and joins its workers.
    quillora::AppModel::setShared(nullptr);
    return code;
}
