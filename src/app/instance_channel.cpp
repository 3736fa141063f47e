#include "app/instance_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

namespace quillora {

namespace {

constexpr char kAck = 'k';

// A folder only this user can enter: made 0700 when missing; refused when it is a link or
// belongs to someone else.
bool makePrivateFolder(const QString& folder, QString* error) {
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = QStringLiteral("The folder %1 could not be made: %2").arg(folder, qt_error_string(errno));
        return false;
    }
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        if (error) *error = QStringLiteral("The folder %1 is not this user's own.").arg(folder);
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        if (error) *error = QStringLiteral("The folder %1 could not be made private.").arg(folder);
        return false;
    }
    return true;
}

// The files split into messages of at most kMaxMessage bytes each (one is always sent).
QList<QByteArray> messages(const QStringList& files) {
    QList<QByteArray> out{QByteArray()};
    for (const QString& f : files) {
        QByteArray path = QFile::encodeName(f) + '\0';
        if (path.size() > InstanceChannel::kMaxMessage) continue;  // no path is that long
        if (out.back().size() + path.size() > InstanceChannel::kMaxMessage) out.push_back({});
        out.back() += path;
    }
    return out;
}

bool sendOne(const QString& name, const QByteArray& body, const QElapsedTimer& clock, int timeoutMs) {
    auto remaining = [&] { return int(std::max<qint64>(1, timeoutMs - clock.elapsed())); };
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(remaining())) break;
        socket.abort();
        if (clock.elapsed() >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    quint32 size = qToBigEndian(quint32(body.size()));
    socket.write(reinterpret_cast<const char*>(&size), sizeof size);
    socket.write(body);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(remaining())) return false;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(remaining())) return false;
    char answer = 0;
    return socket.getChar(&answer) && answer == kAck;
}

}  // namespace

QString InstanceChannel::nameFor(const std::filesystem::path& canonicalRoot, QString* error) {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder;
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        folder = QDir(runtime).filePath(QStringLiteral("quillora"));
    } else {
        folder = QDir(QDir::tempPath()).filePath(QStringLiteral("quillora-%1").arg(::getuid()));
    }
    if (!makePrivateFolder(folder, error)) return {};
    // Hashed: any root fits the socket path's length limit.
    const QByteArray root = QFile::encodeName(QString::fromStdString(canonicalRoot.string()));
    const QByteArray hash = QCryptographicHash::hash(root, QCryptographicHash::Sha256).toHex().left(24);
    return QDir(folder).filePath(QString::fromLatin1(hash) + QStringLiteral(".sock"));
}

InstanceChannel::InstanceChannel(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::sendToRunning(const QStringList& files, int timeoutMs) const {
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray& body : messages(files))
        if (!sendOne(name_, body, clock, timeoutMs)) return false;
    return true;
}

bool InstanceChannel::listen() {
    if (server_) return server_->isListening();
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the library's lock, so whatever sits at the name is a dead instance's.
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) accept(socket);
    });
    return true;
}

void InstanceChannel::accept(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Bounded memory whatever the peer writes.
    socket->setReadBufferSize(kMaxMessage + 8);
    auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    // A flood of connections costs a bounded amount: each lives at most the read timeout.
    if (open_ >= kMaxConnections) {
        drop();
        return;
    }
    ++open_;
    connect(socket, &QObject::destroyed, this, [this] { --open_; });
    // Only this user's processes may hand over files (the folder's mode says so too).
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::getuid()) {
        drop();
        return;
    }
    // A peer that never finishes its message is dropped, so it cannot hold a connection forever.
    QTimer::singleShot(readTimeoutMs_, socket, drop);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, drop] {
        *buffer += socket->read(kMaxMessage + 4 - buffer->size() + 1);
        if (buffer->size() < 4) return;
        const quint32 size = qFromBigEndian<quint32>(buffer->constData());
        if (size > kMaxMessage || buffer->size() > qsizetype(size) + 4) {
            drop();
            return;
        }
        if (buffer->size() < qsizetype(size) + 4) return;
        QStringList files;
        for (const QByteArray& path : buffer->mid(4).split('\0'))
            if (!path.isEmpty()) files << QFile::decodeName(path);
        buffer->clear();
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        socket->putChar(kAck);
        socket->flush();
        socket->disconnectFromServer();
        emit activationRequested();
        if (!files.isEmpty()) emit filesReceived(files);
    });
}

}  // namespace quillora
