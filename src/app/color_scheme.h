#pragma once
#include <optional>

#include <QDBusConnection>
#include <QDBusVariant>
#include <QFileSystemWatcher>
#include <QObject>
#include <QPalette>
#include <QString>

class QWindow;

namespace quillora {

// Follows the desktop's light or dark preference and keeps the application's palette and every
// window's palette in step with it. The preference is read from the desktop portal's appearance
// setting where a portal answers on the session bus; otherwise from GTK's own preference; otherwise
// the platform's palette decides.
class ColorScheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
public:
    enum class Source { Portal, Gtk, Platform };
    Q_ENUM(Source)

    // Where GTK keeps its settings and which theme it was told to use.
    struct GtkPlace {
        QString settingsFile;  // "…/gtk-3.0/settings.ini"
        QString themeVariable;  // the value of GTK_THEME
        static GtkPlace fromEnvironment();
    };

    // Reads the preference at once and follows its changes. The palette is installed on the
    // application before this returns, so windows made afterwards start in the right scheme.
    explicit ColorScheme(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                         GtkPlace gtk = GtkPlace::fromEnvironment(), QObject* parent = nullptr);
    ~ColorScheme() override;

    bool dark() const { return dark_; }
    Source source() const { return source_; }

    // The application's light and dark palettes (Fusion's colours).
    static QPalette palette(bool dark);
    // Gives one window the palette; Quick controls read the window's palette, not the
    // application's, once they exist.
    static void applyTo(QWindow* window, const QPalette& palette);

    // The portal's answer: 0 no preference, 1 dark, 2 light; none when it cannot be read.
    static std::optional<uint> readPortal(const QDBusConnection& bus);
    // Whether GTK is told to prefer dark.
    static bool readGtk(const GtkPlace& place);

signals:
    void darkChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void follow();
    bool decide();
    void apply();
    void watchGtk();

    QDBusConnection bus_;
    GtkPlace gtk_;
    QFileSystemWatcher gtkWatcher_;
    std::optional<uint> portal_;
    bool platformDark_ = false;
    bool dark_ = false;
    Source source_ = Source::Platform;
};

}  // namespace quillora
