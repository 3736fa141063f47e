// The application's window part: the main window over the model that the model part
// (model_module.cpp) makes while it opens this part.
#include <thread>

#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "app/app_model.h"
#include "app/instance_channel.h"
#include "app/signal_relay.h"
#include "app/ui/shell.h"
#include "platform/media_libraries.h"
#include "quillora/window_start.h"

Q_IMPORT_QML_PLUGIN(QuilloraPlugin)

namespace {

// The model part's category of the same name: what quillora-bench startup times.
Q_LOGGING_CATEGORY(lcStart, "quillora.start", QtWarningMsg)

}  // namespace

extern "C" __attribute__((visibility("default"))) int quillora_show(quillora::WindowStart& start) {
    quillora::AppModel& model = *start.model;
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    quillora::ui::Shell shell(std::move(start.quit), start.chooser);
    QObject::connect(start.relay, &quillora::SignalRelay::quitRequested, &shell, [&shell] { shell.requestUnattendedQuit(); });

    // Only windows need it: looked up once the model is made (the theme's index is large).
    QGuiApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("quillora"), QIcon(QStringLiteral(":/qt/qml/Quillora/icons/quillora.svg"))));
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)},
                                 {QStringLiteral("shell"), QVariant::fromValue(&shell)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillora/MainWindow.qml")));
    if (engine.rootObjects().isEmpty()) return 1;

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
    QObject::connect(start.channel, &quillora::InstanceChannel::activationRequested, window, [window] {
        window->show();
        window->raise();
        window->requestActivate();
    });
    return QCoreApplication::exec();
}
