#pragma once
#include <memory>

#include <QObject>

#include "platform/player_backend.h"

class QMediaPlayer;
class QAudioOutput;

namespace quillora::audio {

// Plays a file through Qt Multimedia (QMediaPlayer + QAudioOutput). The file is first probed
// with FFmpeg so its duration and any load error are known at once; QMediaPlayer itself loads
// asynchronously, so a seek asked for before it has loaded is kept and applied when it has.
class QtMediaBackend : public QObject, public PlayerBackend {
    Q_OBJECT
public:
    explicit QtMediaBackend(QObject* parent = nullptr);
    ~QtMediaBackend() override;

    void open(const std::filesystem::path& file) override;
    double duration() const override { return duration_; }
    double position() const override;
    void setPosition(double seconds) override;
    void play() override;
    void pause() override;
    void stop() override;
    void setRate(float rate) override;
    bool isPlaying() const override { return playing_; }
    void setFinishedHandler(std::function<void()> handler) override { finished_ = std::move(handler); }

private:
    bool loaded() const;
    std::unique_ptr<QAudioOutput> output_;
    std::unique_ptr<QMediaPlayer> player_;
    std::function<void()> finished_;
    double duration_ = 0;
    double position_ = 0;
    bool pendingSeek_ = false;
    bool playing_ = false;
};

}  // namespace quillora::audio
