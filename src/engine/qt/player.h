#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "platform/player_backend.h"

namespace quillora {

// Plays one audio file at a time, with rate, skipping and position, for the views to observe.
// Main thread only. The rate is kept in the user default "playbackRate".
class Player : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(double time READ time NOTIFY timeChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(QUrl loadedUrl READ loadedUrl NOTIFY loadedUrlChanged)
    Q_PROPERTY(float rate READ rate WRITE setRate NOTIFY rateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QList<float> rates READ ratesList CONSTANT)

public:
    using BackendFactory = std::function<std::unique_ptr<audio::PlayerBackend>()>;

    // The speeds offered: 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2.
    static const std::vector<float>& rates();

    explicit Player(QObject* parent = nullptr);  // plays through Qt Multimedia
    explicit Player(BackendFactory factory, QObject* parent = nullptr);
    ~Player() override;

    bool isPlaying() const { return isPlaying_; }
    double time() const { return time_; }
    double duration() const { return duration_; }
    const std::optional<std::filesystem::path>& loadedFile() const { return loadedFile_; }
    QUrl loadedUrl() const;
    float rate() const { return rate_; }
    // Empty when there is nothing to report.
    QString error() const { return error_; }

    // None unloads; loading the file already loaded does nothing.
    void load(const std::optional<std::filesystem::path>& file);
    Q_INVOKABLE void loadUrl(const QUrl& url);
    void play(std::optional<double> from = std::nullopt);
    Q_INVOKABLE void playFrom(double seconds) { play(seconds); }
    Q_INVOKABLE void pause();
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void seek(double seconds);
    Q_INVOKABLE void skip(double seconds);
    void setRate(float rate);
    // While set (a recording is under way), play() does nothing and playback already running is
    // paused: the application's own sound never reaches a recording of this computer's sound.
    void setGated(bool gated);
    bool gated() const { return gated_; }

signals:
    void isPlayingChanged();
    void timeChanged();
    void durationChanged();
    void loadedUrlChanged();
    void rateChanged();
    void errorChanged();

private:
    QList<float> ratesList() const;
    void setPlaying(bool playing);
    void setTime(double t);
    void setDuration(double d);
    void setError(const QString& e);
    void stopTimer();
    void tick();
    void finished();

    BackendFactory factory_;
    std::unique_ptr<audio::PlayerBackend> backend_;
    QTimer* timer_ = nullptr;
    bool isPlaying_ = false;
    double time_ = 0;
    double duration_ = 0;
    std::optional<std::filesystem::path> loadedFile_;
    float rate_ = 1;
    bool gated_ = false;
    QString error_;
};

}  // namespace quillora
