#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace quillora {

// One running Quillora per library (InstanceLock decides which): a second launch hands its
// files to the running one over a local socket and leaves; the running one imports them and
// comes forward.
//
// A message is a 4-byte big-endian length, then that many bytes: absolute paths as the
// system's bytes, each ended by a NUL. The running instance answers 'k', a 4-byte big-endian
// count n of the paths it read and n bytes, '1' for each path it took and '0' for one it
// refused; or 'b' when it is too busy to read (nothing was taken; the sender tries again).
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessage = 64 * 1024;
    static constexpr int kMaxConnections = 16;
    // Files taken per hand-over: each becomes an import and a transcription, one after another.
    static constexpr int kMaxFiles = 100;

    // What a hand-over came to, as far as the sender can know.
    struct Delivery {
        enum class Outcome {
            Taken,         // the running instance answered (it may have refused some files)
            NotAnswered,   // nobody took the message within the time: nothing was changed
            NotConfirmed,  // the message was delivered but not answered in time: it may still be imported
        };
        Outcome outcome = Outcome::NotAnswered;
        std::vector<std::filesystem::path> refused;  // with Taken: the files it did not take, in order
    };

    // The socket of the library at `canonicalRoot`: a name derived from the root (another
    // library is another instance) in a folder of this user's own that only this user can enter:
    // under $XDG_RUNTIME_DIR when that is this user's private folder, else under the user's
    // cache folder (never a shared folder, where another user could take the name first).
    // Empty, with `error` set to a sentence, when no such folder can be had.
    static QString nameFor(const std::filesystem::path& canonicalRoot, QString* error = nullptr);

    // The whole hand-over of a launch that found the library at `canonicalRoot` held: the files
    // sent, the answer awaited within `timeoutMs`. Empty when everything was taken, else what to
    // tell the user.
    static QString handOver(const std::filesystem::path& canonicalRoot, const std::vector<std::filesystem::path>& files,
                            int timeoutMs = 5000);

    explicit InstanceChannel(QString name, QObject* parent = nullptr);
    ~InstanceChannel() override;

    // How long a connected peer may take to send its message (a silent one is dropped).
    void setReadTimeout(int ms) { readTimeoutMs_ = ms; }

    // Hands `files` (absolute paths) to the running instance; an empty list only brings it
    // forward. Tries again while nobody listens yet (the running instance may still be starting)
    // or it is too busy, until `timeoutMs` has passed. Blocks; the sender has no event loop to
    // serve.
    Delivery sendToRunning(const std::vector<std::filesystem::path>& files, int timeoutMs = 5000) const;
    // Starts answering later launches; false when the name cannot be taken. Only for the lock's
    // holder: a socket left at the name by a process that died is removed.
    bool listen();

signals:
    void filesReceived(const std::vector<std::filesystem::path>& files);
    void activationRequested();

private:
    void accept(QLocalSocket* socket);

    QString name_;
    QLocalServer* server_ = nullptr;
    int readTimeoutMs_ = 3000;
    int open_ = 0;  // connections being read
};

}  // namespace quillora
