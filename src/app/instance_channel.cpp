#include "app/instance_channel.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace quillora {

QString InstanceChannel::defaultName() { return QStringLiteral("quillora-%1").arg(::getuid()); }

InstanceChannel::InstanceChannel(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::sendToRunning(const QStringList& files, int timeoutMs) const {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    // One path per line, then an empty line to end the message.
    QByteArray message;
    for (const QString& f : files) message += f.toUtf8() + '\n';
    message += '\n';
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The running instance closes the connection once it has read everything.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

bool InstanceChannel::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // A socket left by an instance that crashed: nobody answers on it.
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(200)) return false;
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_)) return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
                *buffer += socket->readAll();
                if (!buffer->endsWith("\n\n") && *buffer != "\n") return;
                QStringList files;
                for (const QByteArray& line : buffer->split('\n'))
                    if (!line.isEmpty()) files << QString::fromUtf8(line);
                buffer->clear();
                socket->disconnectFromServer();
                emit activationRequested();
                if (!files.isEmpty()) emit filesReceived(files);
            });
        }
    });
    return true;
}

}  // namespace quillora
