#pragma once
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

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
    // Open the links with the desktop's mail client.
    Q_INVOKABLE void requestFeature() const;
    Q_INVOKABLE void writeToSupport() const;
    // Why summaries are off, "" when they are available (never waits on the network).
    Q_INVOKABLE QString summaryUnavailableReason() const;
};

}  // namespace quillora::ui
