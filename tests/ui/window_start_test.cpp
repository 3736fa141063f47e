// The real executable started under an X server (Xvfb), again and again: every start shows its
// window, and SIGTERM ends it cleanly and frees the library. Each start has a library, runtime
// folder and settings of its own; a start counts as hung when no window appears within a
// generous guard.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QRegularExpression>

#include "app/support/model_harness.h"
#include "core/library_store.h"
#include "ui/support/x_display.h"

namespace quillora {
namespace {

using namespace test;

constexpr int kStarts = 100;
constexpr int kAtOnce = 5;

void writeLibrary(const std::filesystem::path& root) {
    Transcript meeting;
    meeting.title = "Weekly planning call";
    meeting.source = SourceKind::meeting;
    meeting.created = Date{1000};
    meeting.duration = 1860;
    meeting.segments = segmentsOf({"Good morning, everyone.", "Shall we start with the budget?"}, Speaker::me);
    meeting.segments[1].speaker = Speaker::others;
    LibraryStore(root).save(meeting);
    Transcript pending;
    pending.title = "Voice memo";
    pending.created = Date{2000};
    pending.duration = 42;
    pending.needsTranscription = true;
    LibraryStore(root).save(pending);
}

class WindowStart : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApp(); }

    static std::unique_ptr<AppOnDisplay> launch(const XServer& x, const QStringList& extraEnvironment = {}) {
        auto app = std::make_unique<AppOnDisplay>(x, QStringLiteral(QUILLORA_EXECUTABLE), writeLibrary, extraEnvironment);
        EXPECT_EQ(app->process().state(), QProcess::Running) << app->process().errorString().toStdString();
        return app;
    }
};

TEST_F(WindowStart, EveryStartShowsTheWindowAndEndsOnSigterm) {
    XServer x(QStringLiteral("1440x900x24"));
    ASSERT_TRUE(x.running()) << "Xvfb did not start";

    int windows = 0;
    std::vector<std::string> problems;
    for (int first = 0; first < kStarts; first += kAtOnce) {
        std::vector<std::unique_ptr<AppOnDisplay>> batch;
        for (int i = first; i < std::min(kStarts, first + kAtOnce); ++i) batch.push_back(launch(x));
        for (auto& s : batch) {
            if (!s->window().isEmpty()) ++windows;
            else problems.push_back("no window; stderr: " + s->process().readAllStandardError().toStdString());
            s->stop(problems);
        }
    }
    EXPECT_EQ(windows, kStarts) << (kStarts - windows) << " of " << kStarts << " starts showed no window";
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

TEST_F(WindowStart, TheFirstWindowFitsASmallScreen) {
    // 1440 × 900 at a scale factor of 2 leaves 720 × 450 for windows, less than the usual size.
    XServer x(QStringLiteral("1440x900x24"));
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    auto s = launch(x, {QStringLiteral("QT_SCALE_FACTOR=2")});
    const QString window = s->window();
    ASSERT_FALSE(window.isEmpty()) << s->process().readAllStandardError().toStdString();

    // "Window 123\n  Position: 0,0 (screen: 0)\n  Geometry: 1440x900\n", in device pixels.
    const QString geometry = QString::fromLatin1(x.run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window}));
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+).*Geometry: (\\d+)x(\\d+)"),
                                                         QRegularExpression::DotMatchesEverythingOption)
                                          .match(geometry);
    ASSERT_TRUE(m.hasMatch()) << geometry.toStdString();
    const int x0 = m.captured(1).toInt(), y0 = m.captured(2).toInt();
    const int width = m.captured(3).toInt(), height = m.captured(4).toInt();
    EXPECT_GE(x0, 0) << geometry.toStdString();
    EXPECT_GE(y0, 0) << geometry.toStdString();
    EXPECT_LE(x0 + width, 1440) << geometry.toStdString();
    EXPECT_LE(y0 + height, 900) << geometry.toStdString();
    // Still a usable window, not a sliver.
    EXPECT_GE(width, 1440 / 2) << geometry.toStdString();
    EXPECT_GE(height, 900 / 2) << geometry.toStdString();

    std::vector<std::string> problems;
    s->stop(problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace quillora
