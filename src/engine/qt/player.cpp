#include "engine/qt/player.h"

#include <QPointer>
#include <QSettings>

#include <algorithm>
#include <cmath>

#include "platform/media_error.h"
#include "platform/qt/qt_media_backend.h"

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
    : Player([] { return std::unique_ptr<audio::PlayerBackend>(std::make_unique<audio::QtMediaBackend>()); }, parent) {}

Player::Player(BackendFactory factory, QObject* parent) : QObject(parent), factory_(std::move(factory)) {
    rate_ = storedRate();
}

Player::~Player() {
    stopTimer();
    if (backend_) backend_->stop();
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
    backend->setFinishedHandler([self] {
        if (!self) return;
        // May come from inside the backend's own signal: handle it once that has returned.
        QMetaObject::invokeMethod(
            self, [self] { if (self) self->finished(); }, Qt::QueuedConnection);
    });
    backend_ = std::move(backend);
    setDuration(backend_->duration());
}

void Player::setGated(bool gated) {
    gated_ = gated;
    if (gated_ && isPlaying_) pause();
}

void Player::play(std::optional<double> from) {
    if (!backend_ || gated_) return;
    if (from) {
        const double end = std::max(0.0, backend_->duration() - 0.05);
        const double t = std::isfinite(*from) ? *from : 0.0;
        backend_->setPosition(std::max(0.0, std::min(t, end)));
    }
    backend_->setRate(rate_);
    backend_->play();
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
        setPlaying(false);
        stopTimer();
    }
}

void Player::finished() {
    setPlaying(false);
    stopTimer();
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
