#include "app/instance_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

namespace fs = std::filesystem;

namespace quillora {

namespace {

constexpr char kTaken = 'k';
constexpr char kBusy = 'b';

QString display(const fs::path& path) {
    const std::string& bytes = path.native();
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// A folder only this user can enter: made 0700 when missing; refused when it is a link or
// belongs to someone else.
bool makePrivateFolder(const QString& folder, QString* error) {
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = QStringLiteral("The folder %1 could not be made (%2).").arg(folder, qt_error_string(errno));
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

// $XDG_RUNTIME_DIR as the desktop sets it up: this user's folder, which nobody else may write.
bool isOwnRuntimeFolder(const QString& folder) {
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return false;
    struct stat st {};
    return ::stat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 022) == 0;
}

// The answer to a message of `count` paths once it is all there: 'b', or 'k', n, n bytes.
bool complete(const QByteArray& answer) {
    if (answer.startsWith(kBusy)) return true;
    if (answer.size() < 5) return false;
    return answer.size() >= 5 + qsizetype(qFromBigEndian<quint32>(answer.constData() + 1));
}

enum class Attempt {
    Answered,     // `answer` holds the reply
    Retry,        // nobody listens, or the peer went away before taking anything
    Unconfirmed,  // the message went out whole and no answer came in time
};

Attempt sendOne(const QString& name, const QByteArray& body, const QElapsedTimer& clock, int timeoutMs,
                QByteArray* answer) {
    auto remaining = [&] { return int(std::max<qint64>(1, timeoutMs - clock.elapsed())); };
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(remaining())) return Attempt::Retry;
    const quint32 size = qToBigEndian(quint32(body.size()));
    socket.write(reinterpret_cast<const char*>(&size), sizeof size);
    socket.write(body);
    // A message not written out whole cannot be taken: the receiver drops a short one.
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(remaining())) return Attempt::Retry;
    answer->clear();
    for (;;) {
        *answer += socket.readAll();
        if (complete(*answer)) return answer->startsWith(kBusy) ? Attempt::Retry : Attempt::Answered;
        // The receiver answers before it passes the files on, so a peer gone without an
        // answer took nothing.
        if (socket.state() != QLocalSocket::ConnectedState) return Attempt::Retry;
        if (clock.elapsed() >= timeoutMs) return Attempt::Unconfirmed;
        socket.waitForReadyRead(remaining());
    }
}

}  // namespace

QString InstanceChannel::nameFor(const fs::path& canonicalRoot, QString* error) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder;
    if (isOwnRuntimeFolder(runtime)) {
        folder = QDir(runtime).filePath(QStringLiteral("quillora"));
    } else {
        // Not the shared temporary folder: another user could make the name there first.
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        if (cache.isEmpty() || !QDir().mkpath(cache)) {
            if (error) *error = QStringLiteral("There is no folder of this user's own for it.");
            return {};
        }
        folder = QDir(cache).filePath(QStringLiteral("quillora-run"));
    }
    if (!makePrivateFolder(folder, error)) return {};
    // Hashed: any root fits the socket path's length limit.
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(canonicalRoot.native()), QCryptographicHash::Sha256)
            .toHex()
            .left(24);
    const QString name = QDir(folder).filePath(QString::fromLatin1(hash) + QStringLiteral(".sock"));
    if (QFile::encodeName(name).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        if (error) *error = QStringLiteral("The folder %1 lies too deep for a local socket.").arg(folder);
        return {};
    }
    return name;
}

QString InstanceChannel::handOver(const fs::path& canonicalRoot, const std::vector<fs::path>& files, int timeoutMs) {
    const QString library = display(canonicalRoot);
    const QString seconds = QString::number(timeoutMs / 1000.0, 'g', 3);
    auto unchanged = [&](const QString& why) {
        return QStringLiteral("quillora: another Quillora is using the library %1. %2 Nothing was changed; close the "
                              "other Quillora or wait for it, then try again.")
            .arg(library, why);
    };
    QString error;
    const QString name = nameFor(canonicalRoot, &error);
    if (name.isEmpty()) return unchanged(error);
    const Delivery d = InstanceChannel(name).sendToRunning(files, timeoutMs);
    switch (d.outcome) {
    case Delivery::Outcome::NotAnswered:
        return unchanged(QStringLiteral("It did not answer within %1 s.").arg(seconds));
    case Delivery::Outcome::NotConfirmed:
        return QStringLiteral("quillora: another Quillora is using the library %1. It did not confirm within %2 s; "
                              "it may still %3.")
            .arg(library)
            .arg(seconds)
            .arg(files.empty() ? QStringLiteral("come forward") : QStringLiteral("import the files"));
    case Delivery::Outcome::Taken:
        break;
    }
    if (d.refused.empty()) return {};
    return QStringLiteral("quillora: the Quillora using the library %1 took %2 of the %3 files (at most %4 at a time). "
                          "The other %5 were not imported, the first of them \u201C%6\u201D; open them again once "
                          "these are done.")
        .arg(library)
        .arg(files.size() - d.refused.size())
        .arg(files.size())
        .arg(kMaxFiles)
        .arg(d.refused.size())
        .arg(display(d.refused.front()));
}

InstanceChannel::InstanceChannel(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

InstanceChannel::~InstanceChannel() = default;

InstanceChannel::Delivery InstanceChannel::sendToRunning(const std::vector<fs::path>& files, int timeoutMs) const {
    QElapsedTimer clock;
    clock.start();
    // One message; what does not fit is refused here, as the receiver would refuse it.
    QByteArray body;
    std::vector<std::size_t> sent;  // indices into `files`, in message order
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].native();
        if (path.empty() || path.find('\0') != std::string::npos) continue;
        if (body.size() + qsizetype(path.size()) + 1 > kMaxMessage) continue;
        body.append(path.data(), qsizetype(path.size()));
        body.append('\0');
        sent.push_back(i);
    }
    Delivery delivery;
    QByteArray answer;
    for (;;) {
        const Attempt attempt = sendOne(name_, body, clock, timeoutMs, &answer);
        if (attempt == Attempt::Unconfirmed) {
            delivery.outcome = Delivery::Outcome::NotConfirmed;
            return delivery;
        }
        if (attempt == Attempt::Answered) break;
        if (clock.elapsed() >= timeoutMs) return delivery;  // NotAnswered
        // The running instance may still be starting, or busy with other launches.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(50, timeoutMs - clock.elapsed())));
    }
    delivery.outcome = Delivery::Outcome::Taken;
    const QByteArray taken = answer.mid(5);
    std::vector<bool> took(files.size(), false);
    for (std::size_t k = 0; k < sent.size(); ++k) took[sent[k]] = qsizetype(k) < taken.size() && taken[qsizetype(k)] == '1';
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!took[i]) delivery.refused.push_back(files[i]);
    return delivery;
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
    // Only this user's processes may hand over files (the folder's mode says so too).
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::getuid()) {
        drop();
        return;
    }
    // A flood of connections costs a bounded amount: each lives at most the read timeout. Those
    // beyond are told so unread, and their launch tries again.
    if (open_ >= kMaxConnections) {
        socket->putChar(kBusy);
        socket->flush();
        drop();
        return;
    }
    ++open_;
    connect(socket, &QObject::destroyed, this, [this] { --open_; });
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
        // Only absolute paths (a relative one would be read against this process's folder), and
        // a bounded number of them: each becomes an import.
        std::vector<fs::path> files;
        QByteArray taken;
        for (const QByteArray& path : buffer->mid(4).split('\0')) {
            if (path.isEmpty()) continue;
            const bool take = path.startsWith('/') && files.size() < std::size_t(kMaxFiles);
            if (take) files.emplace_back(path.toStdString());
            taken += take ? '1' : '0';
        }
        buffer->clear();
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        // Answered before the files are passed on: a sender that sees no answer knows nothing
        // was taken.
        const quint32 count = qToBigEndian(quint32(taken.size()));
        socket->putChar(kTaken);
        socket->write(reinterpret_cast<const char*>(&count), sizeof count);
        socket->write(taken);
        socket->flush();
        socket->disconnectFromServer();
        emit activationRequested();
        if (!files.empty()) emit filesReceived(files);
    });
}

}  // namespace quillora
