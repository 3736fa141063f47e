/*
 * Drives a QMediaPlayer that loads asynchronously, keeping its own position, pending seek and
 * playing flag beside it. open() settles the duration before the player gets the file. Seeks go
 * straight to a loaded player; otherwise the target waits in position_, with pendingSeek_ set,
 * until the status handler or play() applies it. The signal handlers write the same fields as the
 * methods, so the order of updates matters.
 */
#include "platform/qt/qt_media_backend.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include "platform/media_error.h"
#include "platform/media_reader.h"
#include "platform/sound_file.h"

namespace quillora::audio {

QtMediaBackend::QtMediaBackend(QObject* parent)
    : QObject(parent), output_(std::make_unique<QAudioOutput>()), player_(std::make_unique<QMediaPlayer>()) {
    player_->setAudioOutput(output_.get());
    connect(player_.get(), &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // position_ is in seconds and the player counts milliseconds: 12.5 becomes 12500. The flag
        // is cleared first, so that the position change this causes is no longer ignored.
        if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) && pendingSeek_) {
            pendingSeek_ = false;
            player_->setPosition(static_cast<qint64>(position_ * 1000));
        }
        if (status == QMediaPlayer::EndOfMedia) {
            // play() recognises a replay by position_ having reached duration_. playing_ is
            // cleared before finished_ runs, so that the handler may start playback again.
            position_ = duration_;
            if (playing_) {
                playing_ = false;
                if (finished_) finished_();
            }
        }
        if (status == QMediaPlayer::InvalidMedia) playing_ = false;
    });
    connect(player_.get(), &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        // The player's own reports must not overwrite a target still waiting in position_.
        if (!pendingSeek_) position_ = ms / 1000.0;
    });
    connect(player_.get(), &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString&) {
        playing_ = false;
    });
}

QtMediaBackend::~QtMediaBackend() {
    player_->stop();
    player_->setAudioOutput(nullptr);
}

void QtMediaBackend::open(const std::filesystem::path& file) {
    try {
        MediaReader probe(file);
        if (!probe.hasAudio()) throw MediaError::file("played", file.filename().string(), "it holds no sound");
        duration_ = probe.duration();
    } catch (const MediaError&) {
        // A file imported as a plain copy may be one only the audio-file reader knows.
        const auto info = soundFileInfo(file);
        // The bare throw passes on the probe's own error.
        if (!info || info->sampleRate <= 0 || info->frames <= 0) throw;
        duration_ = static_cast<double>(info->frames) / info->sampleRate;
    }
    // Reached only once a duration is known, so a failed open leaves the previous source and state
    // as they were.
    position_ = 0;
    pendingSeek_ = false;
    playing_ = false;
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

bool QtMediaBackend::loaded() const {
    const auto s = player_->mediaStatus();
    return s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia || s == QMediaPlayer::BufferingMedia ||
           s == QMediaPlayer::EndOfMedia;
}

double QtMediaBackend::position() const {
    if (!pendingSeek_ && playing_ && loaded()) return player_->position() / 1000.0;
    return position_;
}

void QtMediaBackend::setPosition(double seconds) {
    position_ = seconds;
    if (loaded()) {
        player_->setPosition(static_cast<qint64>(seconds * 1000));
    } else {
        pendingSeek_ = true;
    }
}

void QtMediaBackend::play() {
    // Replaying after the end starts from where the position was set, or from the start.
    if (player_->mediaStatus() == QMediaPlayer::EndOfMedia && position_ >= duration_) position_ = 0, pendingSeek_ = true;
    playing_ = true;
    // EndOfMedia counts as loaded, so a replay seeks here at once.
    if (pendingSeek_ && loaded()) {
        pendingSeek_ = false;
        player_->setPosition(static_cast<qint64>(position_ * 1000));
    }
    player_->play();
}

void QtMediaBackend::pause() {
    // Must come before playing_ is cleared: position() asks the player only while that flag is
    // set.
    position_ = position();
    playing_ = false;
    player_->pause();
}

void QtMediaBackend::stop() {
    playing_ = false;
    player_->stop();
}

void QtMediaBackend::setRate(float rate) { player_->setPlaybackRate(rate); }

}  // namespace quillora::audio
