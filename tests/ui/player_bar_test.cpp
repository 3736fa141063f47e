// The player bar: a drag seeks once, on release; the speed texts; a 0-second file; the error.
#include <QColor>
#include <QTest>

#include "common/staged_player_backend.h"
#include "app/ui/formats.h"
#include "engine/qt/player.h"
#include "engine_qt/support/qt_app.h"
#include "platform/player_backend.h"
#include "platform/media_error.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

// Runs the player bar over a real Player with a staged backend. The test and the backend share one
// PlayerStage: the test sets a duration or a failure on it and reads back the seeks that arrived.
// The bar is built by make() rather than in SetUp(), because the stage has to be set before the
// player loads. Mouse events go to points worked out from the slider's own geometry.
class PlayerBarTest : public UiTest {
protected:
    void make() {
        // The factory holds its own shared pointer to the stage, so the stage lasts as long as
        // either side needs it.
        player = std::make_unique<Player>([s = stage] { return std::make_unique<StagedPlayerBackend>(s); });
        player->load(std::filesystem::path("/nonexistent/audio.m4a"));
        create("PlayerBar.qml", {{"player", QVariant::fromValue(player.get())}}, QSize(600, 120));
    }
    void TearDown() override {
        UiTest::TearDown();
        player.reset();
    }
    // The scene point of a value on the scrubber's track.
    QPoint at(double value) {
        QQuickItem* s = find("scrubber");
        const double to = s->property("to").toDouble();
        QQuickItem* handle = s->property("handle").value<QQuickItem*>();
        const double hw = handle ? handle->width() : 0;
        // The knob's centre travels only the width left after both paddings and the knob itself,
        // starting half a knob in. With a width of 600, no padding, a knob of 20 and a scale to
        // 100, the value 30 lies at 10 + 580 * 0.3 = 184.
        const double x = s->property("leftPadding").toDouble() + hw / 2 +
                         (s->width() - s->property("leftPadding").toDouble() - s->property("rightPadding").toDouble() - hw) *
                             (value / to);
        return s->mapToScene(QPointF(x, s->height() / 2)).toPoint();
    }

    std::shared_ptr<PlayerStage> stage = std::make_shared<PlayerStage>();
    std::unique_ptr<Player> player;
};

TEST_F(PlayerBarTest, DragSeeksOnceOnRelease) {
    make();
    player->seek(6);
    // The seek that set the starting point was recorded too; clearing it leaves only those of the
    // drag to count.
    stage->seeks.clear();
    eventually([&] { return text("elapsedTime") == "0:06"; });
    EXPECT_EQ(text("elapsedTime"), "0:06");

    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, at(6));
    for (double v : {10.0, 20.0, 30.0}) QTest::mouseMove(window(), at(v), 5);
    // The elapsed time reaching the drag's end is what a seek during the drag would come with.
    eventually([&] { return text("elapsedTime") == "0:30"; });
    roundTrip();
    EXPECT_TRUE(stage->seeks.empty()) << "playback moved during the drag";
    EXPECT_EQ(text("elapsedTime"), "0:30") << "the elapsed time follows the drag";
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, at(30));
    eventually([&] { return !stage->seeks.empty(); });
    roundTrip();
    ASSERT_EQ(stage->seeks.size(), 1u);
    // at() rounds to whole pixels, so the value read back may be slightly off 30.
    EXPECT_NEAR(stage->seeks[0], 30, 1.0);
    EXPECT_NEAR(player->time(), 30, 1.0);

    // A press and release on the knob without moving stores nothing and seeks nothing.
    stage->seeks.clear();
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, at(player->time()));
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, at(player->time()));
    roundTrip();
    EXPECT_TRUE(stage->seeks.empty());
}

TEST_F(PlayerBarTest, RateTexts) {
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.5×"}, {0.75, "0.75×"}, {1, "1×"}, {1.25, "1.25×"}, {1.5, "1.5×"}, {1.75, "1.75×"}, {2, "2×"},
        {3, "3×"}, {0.1, "0.1×"},
    };
    // Rates are written without trailing zeros: 1 gives "1×", not "1.00×".
    for (const auto& [rate, expected] : cases) EXPECT_EQ(ui::Formats::rateText(rate), QString::fromUtf8(expected)) << rate;

    make();
    EXPECT_EQ(text("speedMenu"), QString::fromUtf8("1×"));
    player->setRate(1.25f);
    eventually([&] { return text("speedMenu") == QString::fromUtf8("1.25×"); });
    EXPECT_EQ(text("speedMenu"), QString::fromUtf8("1.25×"));
}

TEST_F(PlayerBarTest, ZeroSecondFile) {
    stage->duration = 0;
    make();
    // A scale from 0 to 0 would have no length to place the knob on, so it ends at 0.1 while the
    // texts still show the true 0:00.
    EXPECT_DOUBLE_EQ(find("scrubber")->property("to").toDouble(), 0.1);
    EXPECT_EQ(text("totalTime"), "0:00");
    EXPECT_EQ(text("elapsedTime"), "0:00");
    EXPECT_FALSE(shown("playerError"));
}

TEST_F(PlayerBarTest, ErrorInRedBeneathTheControls) {
    stage->failure = "Invalid data found when processing input";
    make();
    ASSERT_TRUE(shown("playerError"));
    EXPECT_EQ(text("playerError"), "This audio cannot be played: Invalid data found when processing input");
    EXPECT_EQ(find("playerError")->property("color").value<QColor>(), themeColour("red"));
}

TEST_F(PlayerBarTest, ButtonsDriveThePlayer) {
    make();
    player->seek(30);
    stage->seeks.clear();
    click(find("skipForward"));
    click(find("skipBack"));
    click(find("skipBack"));
    // Each skip moves 15 seconds from where the previous one ended: 30 + 15 = 45, then 30, then
    // 15.
    EXPECT_EQ(stage->seeks, (std::vector<double>{45, 30, 15}));
    click(find("playButton"));
    EXPECT_TRUE(player->isPlaying());
    click(find("playButton"));
    EXPECT_FALSE(player->isPlaying());
}

}  // namespace
}  // namespace quillora::test
