#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QThread>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <thread>

#include "engine/qt/player.h"
#include "engine_qt/support/qt_app.h"
#include "platform/media_error.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// What the scripted backend was told and what it reports.
struct Stage {
    double duration = 60;
    double position = 0;
    bool playing = false;
    float rate = 0;
    int opened = 0;
    std::string failure;      // open fails with this description
    std::string playFailure;  // play fails with this description
    std::function<void(const std::string&)> finished;
    // When set, the next look at whether it plays finds it stopped with this report handed over
    // just before, as a backend's own thread does while that look waits for its lock.
    std::optional<std::string> stopsWith;
};

class ScriptedBackend : public audio::PlayerBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<Stage> stage) : s_(std::move(stage)) {}
    void open(const std::filesystem::path&) override {
        ++s_->opened;
        if (!s_->failure.empty()) throw audio::MediaError(s_->failure, s_->failure);
        s_->position = 0;
    }
    double duration() const override { return s_->duration; }
    double position() const override { return s_->position; }
    void setPosition(double t) override { s_->position = t; }
    void play() override {
        if (!s_->playFailure.empty()) throw audio::MediaError(s_->playFailure, s_->playFailure);
        s_->playing = true;
    }
    void pause() override { s_->playing = false; }
    void stop() override { s_->playing = false; }
    void setRate(float r) override { s_->rate = r; }
    bool isPlaying() const override {
        if (s_->stopsWith) {
            s_->playing = false;
            s_->finished(*std::exchange(s_->stopsWith, std::nullopt));
        }
        return s_->playing;
    }
    void setFinishedHandler(std::function<void(const std::string&)> h) override { s_->finished = std::move(h); }

private:
    std::shared_ptr<Stage> s_;
};

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApp();
        test::isolateSettings();
        QSettings("Quillora", "Quillora").clear();
    }
    std::unique_ptr<Player> makePlayer() {
        return std::make_unique<Player>([stage = stage] { return std::make_unique<ScriptedBackend>(stage); });
    }
    std::shared_ptr<Stage> stage = std::make_shared<Stage>();
};

TEST_F(PlayerTest, LoadingTheSameFileKeepsPlayingAnotherResets) {
    auto p = makePlayer();
    p->load(std::filesystem::path("/a.m4a"));
    EXPECT_EQ(p->duration(), 60);
    p->play(20.0);
    EXPECT_TRUE(p->isPlaying());
    EXPECT_EQ(p->time(), 20);
    p->load(std::filesystem::path("/a.m4a"));
    EXPECT_TRUE(p->isPlaying());
    EXPECT_EQ(stage->opened, 1);

    stage->duration = 30;
    p->load(std::filesystem::path("/b.m4a"));
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->time(), 0);
    EXPECT_EQ(p->duration(), 30);
    EXPECT_EQ(p->loadedUrl(), QUrl::fromLocalFile("/b.m4a"));

    p->play();
    p->load(std::nullopt);
    EXPECT_FALSE(p->isPlaying());
    EXPECT_FALSE(stage->playing);
    EXPECT_FALSE(p->loadedFile());
    EXPECT_EQ(p->time(), 0);
    EXPECT_EQ(p->duration(), 0);
    EXPECT_TRUE(p->error().isEmpty());
    p->play(3.0);  // nothing loaded: nothing happens
    EXPECT_FALSE(p->isPlaying());
}

TEST_F(PlayerTest, AFileThatCannotBePlayedSetsTheError) {
    auto p = makePlayer();
    stage->failure = "The file \u201Cnotes.txt\u201D could not be opened (Invalid data found when processing input).";
    p->load(std::filesystem::path("/notes.txt"));
    EXPECT_EQ(p->error().toStdString(), "This audio cannot be played: " + stage->failure);
    EXPECT_EQ(p->duration(), 0);
    EXPECT_EQ(p->loadedUrl(), QUrl::fromLocalFile("/notes.txt"));
    p->load(std::filesystem::path("/notes.txt"));
    EXPECT_EQ(stage->opened, 1);
    EXPECT_FALSE(p->error().isEmpty());
    p->play();
    EXPECT_FALSE(p->isPlaying());
}

TEST_F(PlayerTest, PositionsAreClamped) {
    stage->duration = 10;
    auto p = makePlayer();
    p->load(std::filesystem::path("/ten.m4a"));
    struct Case {
        std::function<void(Player&)> act;
        double expected;
        const char* what;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {[](Player& x) { x.play(12.0); }, 9.95, "play past the end"},
        {[](Player& x) { x.play(-3.0); }, 0, "play before the start"},
        {[nan](Player& x) { x.play(nan); }, 0, "play from no number"},
        {[](Player& x) { x.seek(25); }, 10, "seek past the end"},
        {[](Player& x) { x.seek(4); x.skip(15); }, 10, "skip past the end"},
        {[](Player& x) { x.seek(8); x.skip(-15); }, 0, "skip before the start"},
        {[](Player& x) { x.seek(4); x.skip(-1.5); }, 2.5, "skip back"},
    };
    for (const auto& c : cases) {
        c.act(*p);
        EXPECT_DOUBLE_EQ(p->time(), c.expected) << c.what;
        EXPECT_DOUBLE_EQ(stage->position, c.expected) << c.what;
    }
}

TEST_F(PlayerTest, TimerFollowsPlaybackAndStopsAtTheEnd) {
    auto p = makePlayer();
    p->load(std::filesystem::path("/a.m4a"));
    p->play(1.0);
    stage->position = 1.4;
    ASSERT_TRUE(test::waitUntil([&] { return p->time() == 1.4; }, 5s));
    EXPECT_TRUE(p->isPlaying());  // ticks while the backend plays never stop it

    p->pause();
    stage->position = 2.0;
    test::waitUntil([] { return false; }, 250ms);
    EXPECT_EQ(p->time(), 1.4);  // no timer while paused

    p->toggle();
    EXPECT_TRUE(p->isPlaying());
    // The audio ends: the backend stops and reports it.
    stage->playing = false;
    stage->position = 60;
    ASSERT_TRUE(stage->finished);
    stage->finished("");
    ASSERT_TRUE(test::waitUntil([&] { return !p->isPlaying(); }, 5s));
    const double atEnd = p->time();
    stage->position = 61;
    test::waitUntil([] { return false; }, 250ms);
    EXPECT_EQ(p->time(), atEnd);  // the timer stopped with the end
    // Even without the report, a tick that finds the backend stopped ends playback.
    p->play(0.0);
    stage->playing = false;
    EXPECT_TRUE(test::waitUntil([&] { return !p->isPlaying(); }, 5s));
}

TEST_F(PlayerTest, RateIsAppliedAndRemembered) {
    {
        auto p = makePlayer();
        EXPECT_EQ(p->rate(), 1.0f);
        p->setRate(1.5f);
        p->load(std::filesystem::path("/a.m4a"));
        EXPECT_EQ(stage->rate, 1.5f);
        p->play();
        p->setRate(0.75f);
        EXPECT_EQ(stage->rate, 0.75f);  // at once, while playing
    }
    EXPECT_DOUBLE_EQ(QSettings("Quillora", "Quillora").value("playbackRate").toDouble(), 0.75);
    EXPECT_EQ(makePlayer()->rate(), 0.75f);
}

TEST_F(PlayerTest, StoredRatesThatAreNotUsableBecomeOne) {
    struct Case {
        QVariant stored;
        float rate;
    };
    const Case cases[] = {{QVariant(), 1.0f},        {QString("fast"), 1.0f}, {0.0, 1.0f},
                          {-1.0, 1.0f},              {3.0, 1.0f},             {QString("nan"), 1.0f},
                          {QString("inf"), 1.0f},    {1.75, 1.75f},           {QString("0.5"), 0.5f},
                          {2, 2.0f}};
    for (const auto& c : cases) {
        QSettings settings("Quillora", "Quillora");
        if (c.stored.isValid()) {
            settings.setValue("playbackRate", c.stored);
        } else {
            settings.remove("playbackRate");
        }
        settings.sync();
        EXPECT_EQ(makePlayer()->rate(), c.rate) << c.stored.toString().toStdString();
    }
}

// The backend reports the end or a failure from its own thread: the player changes only on its
// own thread, after the report has been handed over, and only for the file that is loaded.
TEST_F(PlayerTest, ReportsFromTheBackendsThreadAreHandledOnThePlayersThread) {
    auto p = makePlayer();
    p->load(std::filesystem::path("/a.m4a"));
    bool changedOnMainThread = true;
    QObject::connect(p.get(), &Player::isPlayingChanged, p.get(),
                     [&] { changedOnMainThread = changedOnMainThread && QThread::currentThread() == p->thread(); });
    p->play();
    std::thread([report = stage->finished] { report(""); }).join();
    EXPECT_TRUE(p->isPlaying());  // nothing changed on the backend's thread
    ASSERT_TRUE(test::waitUntil([&] { return !p->isPlaying(); }, 5s));
    EXPECT_TRUE(changedOnMainThread);
    EXPECT_TRUE(p->error().isEmpty());

    p->play();
    const std::string failure = "The file “a.m4a” could not be read (the file was shortened while it was read).";
    std::thread([report = stage->finished, failure] { report(failure); }).join();
    ASSERT_TRUE(test::waitUntil([&] { return !p->isPlaying(); }, 5s));
    EXPECT_EQ(p->error().toStdString(), "This audio cannot be played: " + failure);
    p->play();
    EXPECT_TRUE(p->isPlaying());
    EXPECT_TRUE(p->error().isEmpty());  // playing again clears it

    // A late report about a file loaded before is not about this one.
    const auto earlier = stage->finished;
    p->load(std::filesystem::path("/b.m4a"));
    p->play();
    std::thread([earlier] { earlier("gone"); }).join();
    test::waitUntil([] { return false; }, 100ms);
    EXPECT_TRUE(p->isPlaying());
    EXPECT_TRUE(p->error().isEmpty());

    // Nor does a report reach a player that is gone.
    const auto orphan = stage->finished;
    p.reset();
    orphan("");
    test::waitUntil([] { return false; }, 50ms);
}

// A failure reported just as the timer finds the backend stopped is what the player shows when it
// stops: never a stop without the error first.
TEST_F(PlayerTest, AFailureThatStopsPlaybackIsShownWithTheStop) {
    auto p = makePlayer();
    p->load(std::filesystem::path("/a.m4a"));
    const std::string failure = "The file “a.m4a” could not be read (the file was shortened while it was read).";
    for (const std::string& report : {failure, std::string()}) {
        SCOPED_TRACE(report.empty() ? "the end" : "a failure");
        p->play();
        std::optional<QString> errorAtStop;
        const auto watch = QObject::connect(p.get(), &Player::isPlayingChanged, p.get(), [&] {
            if (!p->isPlaying()) errorAtStop = p->error();
        });
        stage->stopsWith = report;
        ASSERT_TRUE(test::waitUntil([&] { return errorAtStop.has_value(); }, 5s));
        QObject::disconnect(watch);
        EXPECT_EQ(errorAtStop->toStdString(), report.empty() ? "" : "This audio cannot be played: " + report);
        EXPECT_FALSE(stage->stopsWith);  // the timer's look found it stopped
    }
}

TEST_F(PlayerTest, AFailureToStartPlayingSetsTheError) {
    auto p = makePlayer();
    p->load(std::filesystem::path("/a.m4a"));
    stage->playFailure = "The sound output could not be used (Connection refused).";
    p->play(5.0);
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->error().toStdString(), "This audio cannot be played: " + stage->playFailure);
    test::waitUntil([] { return false; }, 150ms);
    EXPECT_FALSE(p->isPlaying());  // no timer left running
    stage->playFailure.clear();
    p->toggle();
    EXPECT_TRUE(p->isPlaying());
    EXPECT_TRUE(p->error().isEmpty());
    EXPECT_EQ(p->time(), 5);
}

// While a recording runs nothing may play: blocking pauses, and nothing starts until it is lifted.
TEST_F(PlayerTest, BlockedPlaybackNeitherRunsNorStarts) {
    auto p = makePlayer();
    QSignalSpy blockedChanged(p.get(), &Player::playbackBlockedChanged);
    p->load(std::filesystem::path("/a.m4a"));
    p->play(10.0);
    p->setPlaybackBlocked(true);
    EXPECT_TRUE(p->playbackBlocked());
    EXPECT_EQ(blockedChanged.count(), 1);
    EXPECT_FALSE(p->isPlaying());
    EXPECT_FALSE(stage->playing);
    const std::function<void(Player&)> starts[] = {[](Player& x) { x.play(); }, [](Player& x) { x.play(30.0); },
                                                   [](Player& x) { x.toggle(); }, [](Player& x) { x.playFrom(2); }};
    for (const auto& start : starts) {
        start(*p);
        EXPECT_FALSE(p->isPlaying());
        EXPECT_FALSE(stage->playing);
        EXPECT_EQ(stage->position, 10);
    }
    p->setPlaybackBlocked(true);
    EXPECT_EQ(blockedChanged.count(), 1);
    // Loading another file while blocked keeps it blocked.
    p->load(std::filesystem::path("/b.m4a"));
    p->play();
    EXPECT_FALSE(stage->playing);

    p->setPlaybackBlocked(false);
    EXPECT_EQ(blockedChanged.count(), 2);
    EXPECT_FALSE(p->isPlaying());  // lifting it does not start anything by itself
    p->toggle();
    EXPECT_TRUE(p->isPlaying());
    EXPECT_TRUE(stage->playing);
}

TEST_F(PlayerTest, RatesOffered) {
    EXPECT_EQ(Player::rates(), (std::vector<float>{0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f}));
}

}  // namespace
}  // namespace quillora
