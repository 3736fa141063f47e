// The Quillora application: one main window over the application model. Opened by the
// executable (main.cpp) once it has taken the library and started reading it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>

#include <QApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QLoggingCategory>
#include <QtQml/QQmlExtensionPlugin>

#include "app/app_model.h"
#include "app/app_services.h"
#include "app/color_scheme.h"
#include "engine/qt/recorder.h"
#include "engine/system_audio_capture.h"
#include "app/file_chooser.h"
#include "app/icon_theme.h"
#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "app/library_load.h"
#include "app/launch_arguments.h"
#include "app/quit_controller.h"
#include "app/signal_relay.h"
#include "app/ui/shell.h"
#include "platform/media_libraries.h"
#include "quillora/start.h"

Q_IMPORT_QML_PLUGIN(QuilloraPlugin)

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
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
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
    quillora::AppServices services = quillora::AppServices::defaults();
    services.libraryRoot = root;
    services.libraryLoad = std::move(start.libraryLoad);
    quillora::AppModel model(std::move(services));
    qCInfo(lcStart, "model %d", model.library()->rowCount());
    quillora::AppModel::setShared(&model);
    quillora::DialogFileChooser chooser;

    quillora::QuitController::Operations ops;
    ops.flushSaves = [&model] { return model.flushSaves(); };
    ops.recordingUnderWay = [&model] {
        return model.recorder()->phase() != quillora::RecorderControl::Phase::Idle;
    };
    ops.showRecorder = [&model] { model.setShowRecorder(true); };
    ops.finishRecordingThen = [&model](std::function<void()> done) { model.finishRecording(std::move(done)); };
    ops.quit = [] { QCoreApplication::quit(); };
    quillora::ui::Shell shell(std::move(ops), &chooser);
    QObject::connect(&relay, &quillora::SignalRelay::quitRequested, &shell, [&shell] { shell.requestQuit(); });

    // Only windows need it: looked up once the model is made (the theme's index is large).
    app.setWindowIcon(QIcon::fromTheme(QStringLiteral("quillora"), QIcon(QStringLiteral(":/qt/qml/Quillora/icons/quillora.svg"))));
    {
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)},
                                     {QStringLiteral("shell"), QVariant::fromValue(&shell)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillora/MainWindow.qml")));
        if (engine.rootObjects().isEmpty()) return 1;

        if (!files.empty()) model.importFiles(files);
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        // FFmpeg is opened on first use; open it once the window is drawn, before the first
        // playback or import needs it (a failure shows there).
        std::jthread mediaLibraries;
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [window, &mediaLibraries] {
                qCInfo(lcStart, "frame");
                // The parts the window hides are made now, in the background.
                window->setProperty("firstFrameShown", true);
                mediaLibraries = std::jthread([] {
                    try {
                        quillora::audio::openMediaLibraries();
                    } catch (const std::exception&) {
                    }
                });
            },
            Qt::SingleShotConnection);
        QObject::connect(&channel, &quillora::InstanceChannel::filesReceived, &model,
                         [&model](const std::vector<std::filesystem::path>& more) { model.importFiles(more); });
        QObject::connect(&channel, &quillora::InstanceChannel::activationRequested, window, [window] {
            window->show();
            window->raise();
            window->requestActivate();
        });

        const int code = app.exec();
        // The windows go before the model; the model cancels and joins its workers.
        quillora::AppModel::setShared(nullptr);
        return code;
    }
}
