#include "app/launch_arguments.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace quillora {

namespace {

// Qt's own command-line options that take a value: their value is no file.
bool takesValue(const QString& option) {
    static const QStringList options = {
        QStringLiteral("platform"),      QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),        QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"),  QStringLiteral("display"),            QStringLiteral("geometry"),
        QStringLiteral("title"),         QStringLiteral("name"),               QStringLiteral("style"),
        QStringLiteral("stylesheet"),    QStringLiteral("session"),
    };
    QString name = option;
    while (name.startsWith(QLatin1Char('-'))) name.remove(0, 1);
    return !name.contains(QLatin1Char('=')) && options.contains(name);
}

}  // namespace

QStringList LaunchArguments::openedFiles(const QStringList& arguments, const QString& workingFolder) {
    static const QRegularExpression urlScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    const QDir base(workingFolder);
    QStringList files;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg.isEmpty()) continue;
        if (arg.startsWith(QLatin1Char('-'))) {
            if (takesValue(arg)) ++i;
            continue;
        }
        if (urlScheme.match(arg).hasMatch()) {
            QUrl url(arg);
            if (url.isLocalFile()) {
                // file://host/… names another computer's file; localhost is this one.
                if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) url.setHost(QString());
                if (url.host().isEmpty()) files << QDir::cleanPath(url.toLocalFile());
                continue;
            }
            // Other URLs (http:, mailto:) are not for us, unless a file of that name is there
            // ("notes:draft.wav" is a valid file name).
            if (QFileInfo::exists(base.absoluteFilePath(arg))) files << QDir::cleanPath(base.absoluteFilePath(arg));
            continue;
        }
        files << QDir::cleanPath(base.absoluteFilePath(arg));
    }
    return files;
}

}  // namespace quillora
