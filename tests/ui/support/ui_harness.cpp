#include "ui/support/ui_harness.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include "app/icon_theme.h"
#include <QQmlComponent>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include "engine_qt/support/qt_app.h"

Q_IMPORT_QML_PLUGIN(QuilloraPlugin)

namespace quillora::test {
namespace {

std::mutex warningsMutex;
QStringList warnings;
QtMessageHandler previous = nullptr;

bool isQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return false;
    const QString file = QString::fromUtf8(context.file ? context.file : "");
    return file.endsWith(QLatin1String(".qml")) || message.contains(QLatin1String(".qml")) ||
           message.contains(QLatin1String("qrc:/")) || message.contains(QLatin1String("Binding loop")) ||
           message.contains(QLatin1String("ReferenceError")) || message.contains(QLatin1String("TypeError"));
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (isQmlWarning(type, context, message)) {
        std::lock_guard lock(warningsMutex);
        warnings << message;
    }
    if (previous) previous(type, context, message);
}

}  // namespace

void ensureUiApp() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    static int argc = 1;
    static char name[] = "quillora-ui-test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    previous = qInstallMessageHandler(handler);
    // Never destroyed: tearing the application down after main returns races Qt's own
    // global clean-up.
    new QApplication(argc, argv);
    quillora::IconTheme::install();
}

QStringList takeQmlWarnings() {
    std::lock_guard lock(warningsMutex);
    return std::exchange(warnings, {});
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    return QTest::qWaitFor(done, static_cast<int>(guard.count()));
}

void roundTrip() {
    for (int round = 0; round < 3; ++round) {
        auto reached = std::make_shared<bool>(false);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [reached] { *reached = true; }, Qt::QueuedConnection);
        EXPECT_TRUE(eventually([reached] { return *reached; })) << "the event loop never came round";
    }
}

// A popup is in a transition while it is visible but not (yet, or any more) opened.
bool popupsAtRest(QQuickWindow* window) {
    if (!window) return true;
    // Popups are QObject children of the window or of the item that declares them; an item
    // placed in a window is not always the window's QObject child.
    QList<QObject*> all = window->findChildren<QObject*>();
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        all += item->findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly);
        for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window->contentItem());
    for (QObject* o : all) {
        if (!o->inherits("QQuickPopup")) continue;
        if (o->property("visible").toBool() != o->property("opened").toBool()) return false;
    }
    return true;
}

namespace {

// Lets the animations take one more step: a timer started now and longer than their tick
// fires only after the tick that is pending.
void oneAnimationTick() {
    auto fired = std::make_shared<bool>(false);
    QTimer::singleShot(40, QCoreApplication::instance(), [fired] { *fired = true; });
    EXPECT_TRUE(eventually([fired] { return *fired; }));
}

// Little enough to leave a spinner or a pulsing dot turning; a sheet sliding in, a fade or a
// row's tint changing moves far more.
constexpr double kStillShare = 0.003;

// The share of pixels that differ between two pictures of one size.
double differing(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    if (x.isNull()) return 1.0;
    qint64 differ = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) differ += p[col] != q[col];
    }
    return double(differ) / (double(x.width()) * x.height());
}

}  // namespace

void nextFrame(QQuickWindow* window) {
    QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
    window->update();
    EXPECT_TRUE(eventually([&] { return drawn.count() > 0; })) << "the window drew no frame";
}

QImage stillFrame(QQuickWindow* window) {
    EXPECT_TRUE(eventually([window] { return popupsAtRest(window); })) << "a popup stays in its transition";
    QImage last = window->grabWindow();
    const bool still = eventually([&] {
        oneAnimationTick();
        QImage next = window->grabWindow();
        const bool same = next.size() == last.size() && differing(next, last) < kStillShare;
        last = std::move(next);
        return same;
    });
    EXPECT_TRUE(still) << "the window never came to rest";
    return last;
}

void UiTest::SetUp() {
    ensureUiApp();
    isolateSettings();
    takeQmlWarnings();
}

void UiTest::TearDown() {
    // Whatever the test's last step set off is handled (and warns) before the view goes.
    roundTrip();
    owned_.reset();
    ownWindow_.reset();
    root_ = nullptr;
    window_ = nullptr;
    engine_.reset();
    const QStringList seen = takeQmlWarnings();
    EXPECT_TRUE(seen.isEmpty()) << "QML warnings:\n" << seen.join(QLatin1Char('\n')).toStdString();
}

QQmlEngine& UiTest::engine() {
    if (!engine_) engine_ = std::make_unique<QQmlEngine>();
    return *engine_;
}

QColor UiTest::themeColour(const char* name) {
    const int id = qmlTypeId("Quillora", 1, 0, "Theme");
    auto* theme = engine().singletonInstance<QObject*>(id);
    EXPECT_TRUE(theme) << "no Theme";
    return theme ? theme->property(name).value<QColor>() : QColor();
}

QObject* UiTest::create(const QString& file, const QVariantMap& properties, QSize size) {
    QQmlComponent component(&engine(), QUrl(QStringLiteral("qrc:/qt/qml/Quillora/") + file));
    // Qt 6.4 crashes creating a component that did not compile: its errors are read first.
    QObject* object = component.isError() ? nullptr : component.createWithInitialProperties(properties);
    if (!object) {
        // Said at once: a test that goes on without its view may not live to report it.
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    owned_.reset(object);
    root_ = object;
    if (auto* w = qobject_cast<QQuickWindow*>(object)) {
        window_ = w;
        w->show();
    } else if (auto* item = qobject_cast<QQuickItem*>(object)) {
        ownWindow_ = std::make_unique<QQuickWindow>();
        ownWindow_->resize(size);
        item->setParentItem(ownWindow_->contentItem());
        item->setSize(size);
        window_ = ownWindow_.get();
        window_->show();
    }
    if (window_) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
    }
    return object;
}

QList<QQuickItem*> UiTest::findAll(const QString& name) const {
    return root_->findChildren<QQuickItem*>(name);
}

QList<QQuickItem*> UiTest::sceneItems(const QString& name) const {
    QList<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (item->objectName() == name) found << item;
        for (QQuickItem* child : item->childItems()) walk(child);
    };
    if (window_) walk(window_->contentItem());
    return found;
}

QQuickItem* UiTest::sceneItem(const QString& name) const {
    const auto all = sceneItems(name);
    return all.isEmpty() ? nullptr : all.first();
}

void UiTest::click(QQuickItem* item) {
    ASSERT_TRUE(item);
    nextFrame(item->window());
    ASSERT_TRUE(item->isVisible());
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QCoreApplication::processEvents();
}

bool UiTest::shown(const QString& name) const {
    QQuickItem* item = nullptr;
    for (QQuickItem* candidate : sceneItems(name))
        if (candidate->isVisible()) item = candidate;
    if (!item) item = find(name);
    if (!item) {
        // A popup (sheet, dialog, menu) is an object of its own, not an item of the scene.
        QObject* popup = root_->findChild<QObject*>(name);
        return popup && popup->property("visible").toBool();
    }
    return item->isVisible() && item->opacity() > 0;
}

QString UiTest::text(const QString& name) const {
    auto* item = sceneItem(name);
    if (!item) item = find(name);
    return item ? item->property("text").toString() : QString();
}

}  // namespace quillora::test
