#pragma once
#include <filesystem>

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace quillora {

// One running Quillora per library (InstanceLock decides which): a second launch hands its
// files to the running one over a local socket and leaves; the running one imports them and
// comes forward.
//
// A message is a 4-byte big-endian length, then that many bytes: the paths in the file-name
// encoding, each ended by a NUL. The running instance answers one byte once it took them.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessage = 64 * 1024;
    static constexpr int kMaxConnections = 16;

    // The socket of the library at `canonicalRoot`: a name derived from the root (another
    // library is another instance) in a folder only this user can enter, under
    // $XDG_RUNTIME_DIR (the temporary folder when unset). Empty, with `error` set, when that
    // folder cannot be made private.
    static QString nameFor(const std::filesystem::path& canonicalRoot, QString* error = nullptr);

    explicit InstanceChannel(QString name, QObject* parent = nullptr);
    ~InstanceChannel() override;

    // How long a connected peer may take to send its message (a silent one is dropped).
    void setReadTimeout(int ms) { readTimeoutMs_ = ms; }

    // True once the running instance took the files (an empty list only brings it forward).
    // Retries while nobody listens yet (the running instance may still be starting) until
    // `timeoutMs` has passed. Blocks; the sender has no event loop to serve.
    bool sendToRunning(const QStringList& files, int timeoutMs = 5000) const;
    // Starts answering later launches; false when the name cannot be taken. Only for the lock's
    // holder: a socket left at the name by a process that died is removed.
    bool listen();

signals:
    void filesReceived(const QStringList& files);
    void activationRequested();

private:
    void accept(QLocalSocket* socket);

    QString name_;
    QLocalServer* server_ = nullptr;
    int readTimeoutMs_ = 3000;
    int open_ = 0;  // connections being read
};

}  // namespace quillora
