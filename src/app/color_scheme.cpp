#include "app/color_scheme.h"

#include <QGuiApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QWindow>

namespace quillora {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
// A portal that has not answered by then is treated as absent; the start must not wait on it.
constexpr int kPortalTimeoutMs = 1500;

// The portal wraps its value in a variant, older ones twice.
QVariant unwrap(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

std::optional<uint> schemeValue(const QVariant& wrapped) {
    bool ok = false;
    const uint value = unwrap(wrapped).toUInt(&ok);
    if (!ok || value > 2) return std::nullopt;
    return value;
}

// The palette of the desktop before this application set its own.
const QPalette& platformPalette() {
    static const QPalette palette = QGuiApplication::palette();
    return palette;
}

struct Role {
    const char* name;
    QPalette::ColorRole role;
};
// The window's palette roles by their QML names. The highlight is left to each window: the main
// window carries the application's accent there.
constexpr Role kRoles[] = {
    {"alternateBase", QPalette::AlternateBase}, {"base", QPalette::Base},
    {"brightText", QPalette::BrightText},       {"button", QPalette::Button},
    {"buttonText", QPalette::ButtonText},       {"dark", QPalette::Dark},
    {"light", QPalette::Light},                 {"link", QPalette::Link},
    {"linkVisited", QPalette::LinkVisited},     {"mid", QPalette::Mid},
    {"midlight", QPalette::Midlight},           {"shadow", QPalette::Shadow},
    {"text", QPalette::Text},                   {"toolTipBase", QPalette::ToolTipBase},
    {"toolTipText", QPalette::ToolTipText},     {"window", QPalette::Window},
    {"windowText", QPalette::WindowText},       {"placeholderText", QPalette::PlaceholderText},
};

}  // namespace

ColorScheme::GtkPlace ColorScheme::GtkPlace::fromEnvironment() {
    GtkPlace place;
    place.settingsFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/gtk-3.0/settings.ini");
    place.themeVariable = qEnvironmentVariable("GTK_THEME");
    return place;
}

ColorScheme::ColorScheme(const QDBusConnection& bus, GtkPlace gtk, QObject* parent)
    : QObject(parent), bus_(bus), gtk_(std::move(gtk)) {
    platformDark_ = platformPalette().color(QPalette::Window).lightnessF() < 0.5;
    if (bus_.isConnected()) {
        // Subscribed before the first read, so a change in between is not missed. The slot's
        // argument type must be known by name before the connection can match it.
        qRegisterMetaType<QDBusVariant>();
        if (!bus_.connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                          SLOT(portalSettingChanged(QString,QString,QDBusVariant))))
            qWarning("quillora: changes of the desktop's colour scheme will not be followed");
        portal_ = readPortal(bus_);
    }
    watchGtk();
    connect(&gtkWatcher_, &QFileSystemWatcher::fileChanged, this, &ColorScheme::follow);
    connect(&gtkWatcher_, &QFileSystemWatcher::directoryChanged, this, &ColorScheme::follow);
    decide();
    apply();
    QCoreApplication::instance()->installEventFilter(this);
}

ColorScheme::~ColorScheme() {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

std::optional<uint> ColorScheme::readPortal(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return std::nullopt;
    // Only a portal already running is asked: starting one could hold up the start for long.
    if (!bus.interface()->isServiceRegistered(kPortal).value()) return std::nullopt;
    auto ask = [&](const QString& method) {
        QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, method);
        call << kAppearance << kColorScheme;
        return bus.call(call, QDBus::Block, kPortalTimeoutMs);
    };
    QDBusMessage reply = ask(QStringLiteral("ReadOne"));
    // Portals before version 2 know only the older call.
    if (reply.type() != QDBusMessage::ReplyMessage) reply = ask(QStringLiteral("Read"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return schemeValue(reply.arguments().constFirst());
}

bool ColorScheme::readGtk(const GtkPlace& place) {
    if (place.themeVariable.endsWith(QLatin1String(":dark"))) return true;
    QFile file(place.settingsFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    bool inSettings = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inSettings = line == QLatin1String("[Settings]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inSettings || equals < 0) continue;
        if (line.left(equals).trimmed() != QLatin1String("gtk-application-prefer-dark-theme")) continue;
        const QString value = line.mid(equals + 1).trimmed().toLower();
        return value == QLatin1String("1") || value == QLatin1String("true");
    }
    return false;
}

QPalette ColorScheme::palette(bool dark) {
    static const QPalette light = [] {
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        return fusion ? fusion->standardPalette() : QPalette();
    }();
    if (!dark) return light;
    QPalette p = light;  // the highlight stays the same in both
    const auto set = [&p](QPalette::ColorRole role, const char* colour, const char* disabled = nullptr) {
        p.setColor(QPalette::Active, role, QColor(colour));
        p.setColor(QPalette::Inactive, role, QColor(colour));
        p.setColor(QPalette::Disabled, role, QColor(disabled ? disabled : colour));
    };
    set(QPalette::Window, "#2d2d30");
    set(QPalette::WindowText, "#eeeeee", "#7f7f7f");
    set(QPalette::Base, "#1f1f22", "#2d2d30");
    set(QPalette::AlternateBase, "#2a2a2d");
    set(QPalette::Text, "#eeeeee", "#7f7f7f");
    set(QPalette::PlaceholderText, "#8c8c8c");
    set(QPalette::Button, "#3a3a3e", "#333336");
    set(QPalette::ButtonText, "#eeeeee", "#7f7f7f");
    set(QPalette::Light, "#4a4a4f");
    set(QPalette::Midlight, "#404045");
    set(QPalette::Mid, "#2a2a2d");
    set(QPalette::Dark, "#1c1c1e");
    set(QPalette::Shadow, "#000000");
    set(QPalette::ToolTipBase, "#3a3a3e");
    set(QPalette::ToolTipText, "#eeeeee");
    set(QPalette::BrightText, "#ff8a80");
    set(QPalette::Link, "#8ab4f8");
    set(QPalette::LinkVisited, "#c58af9");
    return p;
}

void ColorScheme::applyTo(QWindow* window, const QPalette& palette) {
    // By name: the model part of the application does not load Qt Quick.
    if (!window->inherits("QQuickWindow")) return;
    auto* windowPalette = qvariant_cast<QObject*>(window->property("palette"));
    if (!windowPalette) return;
    static constexpr std::pair<const char*, QPalette::ColorGroup> kGroups[] = {
        {"active", QPalette::Active}, {"inactive", QPalette::Inactive}, {"disabled", QPalette::Disabled}};
    for (const auto& [groupName, group] : kGroups) {
        auto* colours = qvariant_cast<QObject*>(windowPalette->property(groupName));
        if (!colours) continue;
        for (const Role& r : kRoles) colours->setProperty(r.name, palette.color(group, r.role));
    }
}

bool ColorScheme::eventFilter(QObject* watched, QEvent* event) {
    // A window made after the start (the settings window) takes the current scheme when shown.
    if (event->type() == QEvent::Show && watched->isWindowType())
        applyTo(static_cast<QWindow*>(watched), palette(dark_));
    return QObject::eventFilter(watched, event);
}

void ColorScheme::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != kAppearance || key != kColorScheme) return;
    const std::optional<uint> scheme = schemeValue(QVariant::fromValue(value));
    if (!scheme) return;
    portal_ = scheme;
    follow();
}

void ColorScheme::watchGtk() {
    // Editors replace the file, so its folder is watched too, and the file again once it is back.
    const QFileInfo info(gtk_.settingsFile);
    if (info.exists() && !gtkWatcher_.files().contains(info.filePath())) gtkWatcher_.addPath(info.filePath());
    if (info.dir().exists() && !gtkWatcher_.directories().contains(info.path())) gtkWatcher_.addPath(info.path());
}

void ColorScheme::follow() {
    watchGtk();
    if (!decide()) return;
    apply();
    emit darkChanged();
}

bool ColorScheme::decide() {
    bool dark = platformDark_;
    Source source = Source::Platform;
    if (portal_ && *portal_ != 0) {
        dark = *portal_ == 1;
        source = Source::Portal;
    } else if (readGtk(gtk_)) {
        dark = true;
        source = Source::Gtk;
    }
    source_ = source;
    const bool changed = dark != dark_;
    dark_ = dark;
    return changed;
}

void ColorScheme::apply() {
    const QPalette p = palette(dark_);
    QGuiApplication::setPalette(p);
    for (QWindow* window : QGuiApplication::topLevelWindows()) applyTo(window, p);
}

}  // namespace quillora
