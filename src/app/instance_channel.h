#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace quillora {

// One running Quillora per user: a second launch hands its files to the first over a local
// socket and leaves; the first imports them and comes forward.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    // The socket's name for this user (tests pass their own).
    static QString defaultName();

    explicit InstanceChannel(QString name = defaultName(), QObject* parent = nullptr);
    ~InstanceChannel() override;

    // True when a running instance took the files (an empty list only brings it forward).
    bool sendToRunning(const QStringList& files, int timeoutMs = 1000) const;
    // Starts answering later launches; false when the name cannot be taken.
    bool listen();

signals:
    void filesReceived(const QStringList& files);
    void activationRequested();

private:
    QString name_;
    QLocalServer* server_ = nullptr;
};

}  // namespace quillora
