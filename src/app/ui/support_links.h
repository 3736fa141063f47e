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
    // Open the links with the desktop's mail client; when no program takes them, an alert says
    // which link could not be opened. It is shown by `presenter` (its `alert` property), the
    // window the link was asked for in, while that exists; else it is the model's alert.
    Q_INVOKABLE void requestFeature(quillora::AppModel* model, QObject* presenter = nullptr) const;
    Q_INVOKABLE void writeToSupport(quillora::AppModel* model, QObject* presenter = nullptr) const;

    // Hands a link to the desktop; the alert follows when nothing could open it.
    static void open(const QUrl& url, quillora::AppModel* model, QObject* presenter = nullptr);
    // The alert for a mail link nothing could open.
    static QString notOpenedText(const QUrl& url);
};

}  // namespace quillora::ui
