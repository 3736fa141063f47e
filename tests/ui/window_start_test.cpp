// The real executable started under an X server (Xvfb), again and again: every start shows its
// window, and SIGTERM ends it cleanly and frees the library. Each start has a library, runtime
// folder and settings of its own; a start counts as hung when no window appears within a
// generous guard.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QElapsedTimer>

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

// What the desktop shows of one window on a small screen: its frame within the work area, its
// minimum with the frame too, and still a usable window.
std::string fitProblem(const XServer& x, const QString& window, QSize usable) {
    const QRect area = x.workArea();
    const QRect own = x.geometry(window);
    const std::optional<QMargins> frame = x.frameExtents(window);
    if (own.isEmpty() || !frame) return "not framed yet";
    const QRect framed = own.marginsAdded(*frame);
    const QSize minimum = x.minimumSize(window).grownBy(*frame);
    const auto text = [](QRect r) {
        return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
               std::to_string(r.y());
    };
    const std::string figures = "window " + text(own) + ", with its frame " + text(framed) + ", minimum with the frame " +
                                std::to_string(minimum.width()) + "x" + std::to_string(minimum.height()) +
                                ", work area " + text(area);
    if (!area.contains(framed)) return "off the work area: " + figures;
    if (minimum.width() > area.width() || minimum.height() > area.height()) return "minimum larger than the work area: " + figures;
    if (own.width() < usable.width() || own.height() < usable.height()) return "a sliver: " + figures;
    return {};
}

// Polls the desktop until `problem` says nothing; the last problem after the guard.
std::string settledProblem(const std::function<std::string()>& problem) {
    QElapsedTimer guard;
    guard.start();
    std::string last;
    while (guard.elapsed() < kDisplayGuardMs)
        if ((last = problem()).empty()) break;
    return last;
}

TEST_F(WindowStart, TheFirstWindowAndSettingsFitASmallScreenWithTheirFrames) {
    struct Case {
        const char* screen;
        const char* scale;
        QSize usable;  // the least a window may keep of the screen, in device pixels
    };
    // 1024 × 600 is less than the first window's usual height; 1440 × 900 at a scale factor of 2
    // leaves 720 × 450 for windows, less than both windows' usual sizes.
    const Case cases[] = {
        {"1024x600x24", "1", {1024 / 2, 600 / 2}},
        {"1440x900x24", "2", {1440 / 2, 900 / 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " at scale " + c.scale);
        XServer x(QString::fromLatin1(c.screen), true);
        ASSERT_TRUE(x.running()) << "Xvfb with openbox did not start";
        auto s = launch(x, {QStringLiteral("QT_SCALE_FACTOR=") + QLatin1String(c.scale)});
        const QString window = s->window();
        ASSERT_FALSE(window.isEmpty()) << s->process().readAllStandardError().toStdString();
        EXPECT_EQ(settledProblem([&] { return fitProblem(x, window, c.usable); }), "") << "the first window";

        x.run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        x.run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("ctrl+comma")});
        QString settings;
        settledProblem([&] {
            settings = QString::fromLatin1(x.run(QStringLiteral("xdotool"),
                                                 {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                                  QStringLiteral("--pid"), QString::number(s->process().processId()),
                                                  QStringLiteral("--name"), QStringLiteral("^Settings$")}))
                           .section(QLatin1Char('\n'), 0, 0)
                           .trimmed();
            return settings.isEmpty() ? "no Settings window" : "";
        });
        ASSERT_FALSE(settings.isEmpty()) << "Ctrl+, opened no Settings window";
        // The settings keep their width where the screen has room for it.
        EXPECT_EQ(settledProblem([&] { return fitProblem(x, settings, {std::min(c.usable.width(), 500), c.usable.height()}); }), "")
            << "the Settings window";

        std::vector<std::string> problems;
        s->stop(problems);
        for (const std::string& p : problems) ADD_FAILURE() << p;
    }
}

}  // namespace
}  // namespace quillora
