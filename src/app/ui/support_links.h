#pragma once
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace quillora {
class AppModel;
}

namespace quillora::ui {

// The support address, version and the two mail links, for the settings and the Help menu.
class Support : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString address READ address CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QUrl featureRequestUrl READ featureRequestUrl CONSTANT)
public:
    using QObject::QObject;
    QString address() const;
    QString version() const;
    QUrl featureRequestUrl() const;
    // Open the links with the desktop's mail client; when no program takes them, the model's
    // alert says which link could not be opened.
    Q_INVOKABLE void requestFeature(quillora::AppModel* model) const;
    Q_INVOKABLE void writeToSupport(quillora::AppModel* model) const;

    // Hands a link to the desktop; the alert follows when nothing could open it.
    static void open(const QUrl& url, quillora::AppModel* model);
    // The alert for a mail link nothing could open.
    static QString notOpenedText(const QUrl& url);
};

}  // namespace quillora::ui
