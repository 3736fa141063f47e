/*
 * Extends Qt's icon search paths, then settles the theme names, keeping a theme that is already
 * set.
 */
#include "app/icon_theme.h"

#include <QIcon>
#include <QStandardPaths>
#include <QStringList>

namespace quillora::IconTheme {

void install() {
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        const QString icons = data + QStringLiteral("/icons");
        // Appended last, so folders Qt already searches keep precedence; "/usr/share" adds
        // "/usr/share/icons" unless listed.
        if (!paths.contains(icons)) paths << icons;
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("Adwaita"));
}

}  // namespace quillora::IconTheme
