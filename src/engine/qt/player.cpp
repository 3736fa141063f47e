#include "engine/qt/player.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>

#include <algorithm>
#include <cmath>

#include "platform/media_error.h"
#include "platform/pulse_player.h"

namespace quillora {
namespace {

constexpr auto kRateKey = "playbackRate";

QSettings userDefaults() { return QSettings(QStringLiteral("Quillora"), QStringLiteral("Quillora")); }

// A stored rate that is not a number, or lies outside what the player offers, would stall
// playback or run it backwards: such a value counts as 1.
float storedRate() {
    const QVariant value = userDefaults().value(kRateKey);
    bool ok = false;
    const double rate = value.isValid() ? value.toDouble(&ok) : 1.0;
    if (!ok || !std::isfinite(rate) || rate < 0.5 || rate > 2.0) return 1.0f;
    return static_cast<float>(rate);
}

}  // namespace

const std::vector<float>& Player::rates() {
    static const std::vector<float> values{0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f};
    return values;
}

Player::Player(QObject* parent)
    : Player([] { return std::unique_ptr<audio::PlayerBackend>(std::make_unique<audio::PulsePlayer>()); }, parent) {}

Player::Player(BackendFactory factory, QObject* parent) : QObject(parent), factory_(std::move(factory)) {
    rate_ = storedRate();
}

Player::~Player() {
    stopTimer();
    // First, while this object is whole: once the backend is gone, none of its handlers runs.
    backend_.reset();
}

QList<float> Player::ratesList() const { return QList<float>(rates().begin(), rates().end()); }

QUrl Player::loadedUrl() const {
    return loadedFile_ ? QUrl::fromLocalFile(QString::fromStdString(loadedFile_->string())) : QUrl();
}

void Player::setPlaying(bool playing) {
    if (isPlaying_ == playing) return;
    isPlaying_ = playing;
    emit isPlayingChanged();
}

void Player::setTime(double t) {
    if (time_ == t) return;
    time_ = t;
    emit timeChanged();
}

void Player::setDuration(double d) {
    if (duration_ == d) return;
    duration_ = d;
    emit durationChanged();
}

void Player::setError(const QString& e) {
    if (error_ == e) return;
    error_ = e;
    emit errorChanged();
}

void Player::stopTimer() {
    if (!timer_) return;
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

void Player::loadUrl(const QUrl& url) {
    if (url.isEmpty()) {
        load(std::nullopt);
    } else {
        load(std::filesystem::path(url.toLocalFile().toStdString()));
    }
}

void Player::load(const std::optional<std::filesystem::path>& file) {
    if (file == loadedFile_) return;
    if (backend_) backend_->stop();
    setPlaying(false);
    stopTimer();
    backend_.reset();
    loadedFile_ = file;
    emit loadedUrlChanged();
    setTime(0);
    setDuration(0);
    setError(QString());
    if (!file) return;
    auto backend = factory_();
    try {
        backend->open(*file);
    } catch (const std::exception& e) {
        setError(QStringLiteral("This audio cannot be played: ") + QString::fromUtf8(e.what()));
        return;
    }
    backend->setRate(rate_);
    QPointer<Player> self(this);
    const std::uint64_t generation = ++generation_;
    // Comes from the backend's own thread (or from inside one of its calls): handled on this
    // object's thread once that has returned. The backend is destroyed before this object, so
    // the pointer is never dangling here.
    backend->setFinishedHandler([self, generation](const std::string& failure) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(), [self, generation, failure] { if (self) self->finished(generation, failure); },
            Qt::QueuedConnection);
    });
    backend_ = std::move(backend);
    setDuration(backend_->duration());
}

void Player::play(std::optional<double> from) {
    if (!backend_ || playbackBlocked_) return;
    if (from) {
        const double end = std::max(0.0, backend_->duration() - 0.05);
        const double t = std::isfinite(*from) ? *from : 0.0;
        backend_->setPosition(std::max(0.0, std::min(t, end)));
    }
    backend_->setRate(rate_);
    try {
        backend_->play();
    } catch (const std::exception& e) {
        setError(QStringLiteral("This audio cannot be played: ") + QString::fromUtf8(e.what()));
        setPlaying(false);
        stopTimer();
        setTime(backend_->position());
        return;
    }
    setError(QString());  // an earlier failure to play is over
    setPlaying(true);
    setTime(backend_->position());
    stopTimer();
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    QPointer<Player> self(this);
    connect(timer_, &QTimer::timeout, this, [self] {
        if (self) self->tick();
    });
    timer_->start();
}

void Player::tick() {
    if (!backend_) return;
    setTime(backend_->position());
    if (!backend_->isPlaying()) {
        // A backend that stops by itself has already handed its report over: take it first, so
        // a failure is never shown as a quiet end, not even for a turn of the event loop.
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        if (!isPlaying_) return;
        setPlaying(false);
        stopTimer();
    }
}

void Player::finished(std::uint64_t generation, const std::string& failure) {
    if (generation != generation_ || !backend_) return;
    if (!failure.empty()) setError(QStringLiteral("This audio cannot be played: ") + QString::fromUtf8(failure.c_str()));
    setPlaying(false);
    stopTimer();
}

void Player::setPlaybackBlocked(bool blocked) {
    if (blocked == playbackBlocked_) return;
    playbackBlocked_ = blocked;
    if (blocked && isPlaying_) pause();
    emit playbackBlockedChanged();
}

void Player::pause() {
    if (backend_) backend_->pause();
    setPlaying(false);
    stopTimer();
}

void Player::toggle() {
    if (isPlaying_) {
        pause();
    } else {
        play();
    }
}

void Player::seek(double seconds) {
    if (!backend_) return;
    const double t = std::isfinite(seconds) ? seconds : 0.0;
    backend_->setPosition(std::max(0.0, std::min(t, backend_->duration())));
    setTime(backend_->position());
}

void Player::skip(double seconds) { seek(time_ + seconds); }

void Player::setRate(float rate) {
    rate_ = rate;
    if (backend_) backend_->setRate(rate);
    userDefaults().setValue(kRateKey, static_cast<double>(rate));
    emit rateChanged();
}

}  // namespace quillora
