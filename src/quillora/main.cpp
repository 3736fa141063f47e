// The Quillora application: one main window over the application model.
#include <filesystem>

#include <QApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "app/app_model.h"
#include "app/file_chooser.h"
#include "app/icon_theme.h"
#include "app/instance_channel.h"
#include "app/quit_controller.h"
#include "app/signal_relay.h"
#include "app/ui/shell.h"

Q_IMPORT_QML_PLUGIN(QuilloraPlugin)

namespace {

// File arguments are imported; anything else is ignored.
QStringList fileArguments(const QStringList& args) {
    QStringList files;
    for (qsizetype i = 1; i < args.size(); ++i) {
        std::error_code ec;
        const std::filesystem::path p(args[i].toStdString());
        if (args[i].startsWith(QLatin1Char('-')) || !std::filesystem::is_regular_file(p, ec)) continue;
        files << QString::fromStdString(std::filesystem::absolute(p, ec).string());
    }
    return files;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before QApplication: the platform may start threads of its own.
    quillora::SignalRelay::installHandlers();

    QApplication::setOrganizationName(QStringLiteral("Quillora"));
    QApplication::setApplicationName(QStringLiteral("Quillora"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLORA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quillora"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QApplication app(argc, argv);
    // Quitting goes through the quit controller alone; the settings window never keeps it alive.
    app.setQuitOnLastWindowClosed(false);
    quillora::IconTheme::install();
    app.setWindowIcon(QIcon::fromTheme(QStringLiteral("quillora"), QIcon(QStringLiteral(":/qt/qml/Quillora/icons/quillora.svg"))));

    // A second launch hands its files to the running instance and leaves.
    const QStringList files = fileArguments(app.arguments());
    quillora::InstanceChannel channel;
    if (channel.sendToRunning(files)) return 0;
    channel.listen();

    quillora::SignalRelay relay;
    quillora::AppModel model;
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

    {
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)},
                                     {QStringLiteral("shell"), QVariant::fromValue(&shell)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillora/MainWindow.qml")));
        if (engine.rootObjects().isEmpty()) return 1;

        if (!files.isEmpty()) model.importPaths(files);
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        QObject::connect(&channel, &quillora::InstanceChannel::filesReceived, &model,
                         [&model](const QStringList& more) { model.importPaths(more); });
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
