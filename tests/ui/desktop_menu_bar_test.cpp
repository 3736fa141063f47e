// The menu bar of the real window on an X server with a window manager, driven with the keyboard
// and the mouse as a person does, and judged from pictures of the window: an entry of the bar is
// lit while its menu is open, while the pointer is on it or while the bar is walked with the
// arrow keys, and no way of closing a menu or leaving the bar leaves an entry lit.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QRect>

#include "engine_qt/support/qt_app.h"
#include "ui/support/x_display.h"

namespace quillora {
namespace {

using namespace test;

// Failure guard only: how long a state the window should reach may take to show.
constexpr int kStateGuardMs = 90'000;

enum Entry { none = -1, file = 0, help = 1, both = 2 };

struct BarState {
    Entry lit;
    bool menuOpen;
    bool operator==(const BarState&) const = default;
};

std::string describe(const BarState& s) {
    static const char* names[] = {"File", "Help", "File and Help"};
    return std::string(s.lit == none ? "no entry" : names[s.lit]) + " lit, " + (s.menuOpen ? "a menu open" : "no menu open");
}

bool near(QRgb a, QRgb b, int tolerance = 24) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

class DesktopMenuBar : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        x_ = std::make_unique<XServer>(QStringLiteral("1280x800x24"), true);
        ASSERT_TRUE(x_->running()) << "Xvfb with openbox did not start";
        app_ = std::make_unique<AppOnDisplay>(*x_, QStringLiteral(QUILLORA_EXECUTABLE), nullptr);
        window_ = app_->window();
        ASSERT_FALSE(window_.isEmpty()) << app_->process().readAllStandardError().toStdString();
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window_});
        // Nothing of the window under the pointer until a step puts it there.
        pristine_ = settled();
        ASSERT_FALSE(pristine_.isNull()) << "the window never showed a settled picture";
        park();
    }

    void TearDown() override {
        if (!app_) return;
        std::vector<std::string> problems;
        app_->stop(problems);
        for (const std::string& p : problems) ADD_FAILURE() << p;
    }

    void xdotool(const QStringList& arguments) { x_->run(QStringLiteral("xdotool"), arguments); }
    void keys(const QString& keys) { xdotool({QStringLiteral("key"), keys}); }
    void pointerAt(QPoint p) {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window_, QString::number(p.x()), QString::number(p.y())});
    }
    void click() { xdotool({QStringLiteral("click"), QStringLiteral("1")}); }
    // A corner of the window with nothing in it (the empty detail pane).
    QPoint away() const { return {pristine_.width() - 12, pristine_.height() - 12}; }
    void park() { pointerAt(away()); }
    QPoint centreOf(Entry e) const { return spans_[e].center(); }

    // The window once drawn and still: two pictures in a row alike (a blinking text cursor aside).
    QImage settled() {
        QElapsedTimer guard;
        guard.start();
        QImage last;
        while (guard.elapsed() < kStateGuardMs) {
            QImage now = x_->grab(window_);
            if (!now.isNull() && !last.isNull() && now.size() == last.size() && differing(now, last, now.rect()) < 0.001 &&
                !uniform(now))
                return now;
            last = now;
        }
        return {};
    }
    static bool uniform(const QImage& image) {
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                if (image.pixel(x, y) != first) return false;
        return true;
    }
    // The share of pixels of `area` that differ between two pictures.
    static double differing(const QImage& a, const QImage& b, const QRect& area) {
        int differ = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) differ += !near(a.pixel(x, y), b.pixel(x, y), 8);
        return double(differ) / double(area.width() * area.height());
    }

    // Learns from the File menu opened with the keyboard what a lit entry looks like: its colour,
    // where File is, and where the bar ends.
    void learnTheBar() {
        keys(QStringLiteral("alt+f"));
        std::optional<QRect> run;
        QImage picture;
        QElapsedTimer guard;
        guard.start();
        while (!run && guard.elapsed() < kStateGuardMs) {
            picture = x_->grab(window_);
            if (picture.size() == pristine_.size()) run = changedRun(picture);
        }
        ASSERT_TRUE(run) << "Alt+F lit no entry of the bar";
        lit_ = picture.pixel(run->left() + 2, kRow);
        spans_[file] = litRun(picture, run->left());
        // The lit entry fills the bar's height; its left padding carries no text.
        int bottom = kRow;
        while (bottom + 1 < picture.height() && near(picture.pixel(spans_[file].left() + 2, bottom + 1), lit_)) ++bottom;
        spans_[file].setBottom(bottom);
        spans_[file].setTop(0);
        ASSERT_GE(spans_[file].width(), 12) << "File is lit over too little to be an entry";
        ASSERT_GE(bottom, 12) << "the bar is too low to be a menu bar";
        ASSERT_TRUE(menuOpen(picture)) << "Alt+F opened no menu under File";
        // Help: the next entry, lit by moving right.
        keys(QStringLiteral("Right"));
        std::optional<QRect> helpRun;
        guard.restart();
        while (!helpRun && guard.elapsed() < kStateGuardMs) {
            picture = x_->grab(window_);
            const QRect r = litRun(picture, spans_[file].right() + 1);
            if (r.width() >= 12 && !near(picture.pixel(spans_[file].left() + 2, kRow), lit_)) helpRun = r;
        }
        ASSERT_TRUE(helpRun) << "Right did not light Help";
        spans_[help] = QRect(QPoint(helpRun->left(), 0), QPoint(helpRun->right(), bottom));
        keys(QStringLiteral("Escape"));
        expectState({none, false}, "closing the calibration menu");
    }

    // Along a row near the top of the bar (above any text), the first stretch that differs from
    // the untouched window.
    std::optional<QRect> changedRun(const QImage& picture) const {
        int start = -1;
        for (int x = 0; x < std::min(picture.width(), 400); ++x) {
            const bool changed = !near(picture.pixel(x, kRow), pristine_.pixel(x, kRow), 8);
            if (changed && start < 0) start = x;
            if (!changed && start >= 0) {
                if (x - start >= 12) return QRect(start, 0, x - start, kRow + 1);
                start = -1;
            }
        }
        return std::nullopt;
    }
    // The stretch of the lit colour along that row from the first lit pixel at or after `from`.
    QRect litRun(const QImage& picture, int from) const {
        int x = from;
        while (x < picture.width() && !near(picture.pixel(x, kRow), lit_)) ++x;
        const int start = x;
        while (x < picture.width() && near(picture.pixel(x, kRow), lit_)) ++x;
        return QRect(start, 0, x - start, kRow + 1);
    }
    // Which entries are lit: most of each entry's row in the lit colour.
    Entry litEntries(const QImage& picture) const {
        bool on[2];
        for (int e : {file, help}) {
            int count = 0;
            for (int x = spans_[e].left(); x <= spans_[e].right(); ++x) count += near(picture.pixel(x, kRow), lit_);
            on[e] = count * 2 > spans_[e].width();
        }
        return on[file] && on[help] ? both : on[file] ? file : on[help] ? help : none;
    }
    // A menu below the bar: the stretch under the entries no longer looks as the untouched window.
    bool menuOpen(const QImage& picture) const {
        const int top = spans_[file].bottom() + 6;
        const QRect area(spans_[file].left(), top, 150, 30);
        return differing(picture, pristine_, area) > 0.25;
    }
    BarState stateOf(const QImage& picture) const { return {litEntries(picture), menuOpen(picture)}; }

    // Waits until the window shows `want`; fails naming what it showed last, with its picture kept.
    void expectState(const BarState& want, const std::string& after) {
        QElapsedTimer guard;
        guard.start();
        QImage picture;
        BarState seen{none, false};
        while (guard.elapsed() < kStateGuardMs) {
            picture = x_->grab(window_);
            if (picture.size() != pristine_.size()) continue;
            seen = stateOf(picture);
            if (seen == want) return;
        }
        const QString kept = QDir::temp().filePath(QStringLiteral("menu-bar-%1.png").arg(app_->process().processId()));
        picture.save(kept);
        ADD_FAILURE() << "after " << after << ": wanted " << describe(want) << ", the window shows " << describe(seen)
                      << " (picture: " << kept.toStdString() << ")";
    }

    static constexpr int kRow = 2;
    std::unique_ptr<XServer> x_;
    std::unique_ptr<AppOnDisplay> app_;
    QString window_;
    QImage pristine_;
    QRgb lit_ = 0;
    QRect spans_[2];
};

struct Step {
    enum Kind { keys, click, hover, park, clickAway } kind;
    const char* keysOrWhat;  // the keys, or what the step does
    Entry entry;             // for click and hover
    BarState then;
};

struct Way {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(DesktopMenuBar, NoWayOfLeavingTheBarLeavesAnEntryLit) {
    ASSERT_NO_FATAL_FAILURE(learnTheBar());
    const BarState clear{none, false};
    const std::vector<Way> ways = {
        {"Escape", {{Step::keys, "alt+f", none, {file, true}}, {Step::keys, "Escape", none, clear}}},
        {"to the next menu with Right, then Escape",
         {{Step::keys, "alt+f", none, {file, true}},
          {Step::keys, "Right", none, {help, true}},
          {Step::keys, "Escape", none, clear}}},
        {"round to the last menu with Left, then Escape",
         {{Step::keys, "alt+f", none, {file, true}},
          {Step::keys, "Left", none, {help, true}},
          {Step::keys, "Escape", none, clear}}},
        {"Up walks the bar, Left along it, Escape leaves it",
         {{Step::keys, "alt+h", none, {help, true}},
          {Step::keys, "Up", none, {help, false}},
          {Step::keys, "Left", none, {file, false}},
          {Step::keys, "Escape", none, clear}}},
        {"Up walks the bar, Tab leaves it",
         {{Step::keys, "alt+f", none, {file, true}},
          {Step::keys, "Up", none, {file, false}},
          {Step::keys, "Tab", none, clear}}},
        {"Up walks the bar, Right along it, a click elsewhere leaves it",
         {{Step::keys, "alt+f", none, {file, true}},
          {Step::keys, "Up", none, {file, false}},
          {Step::keys, "Right", none, {help, false}},
          {Step::clickAway, "click elsewhere", none, clear}}},
        {"a click opens, a click elsewhere closes",
         {{Step::click, "click File", file, {file, true}}, {Step::clickAway, "click elsewhere", none, clear}}},
        {"the pointer moves to the next menu, a click elsewhere closes",
         {{Step::click, "click File", file, {file, true}},
          {Step::hover, "point at Help", help, {help, true}},
          {Step::clickAway, "click elsewhere", none, clear}}},
        {"a second click closes, the entry stays lit only under the pointer",
         {{Step::click, "click File", file, {file, true}},
          {Step::click, "click File again", file, {file, false}},
          {Step::park, "move the pointer away", none, clear}}},
        {"opened with the mouse, closed with Escape",
         {{Step::click, "click File", file, {file, true}},
          {Step::park, "move the pointer away", none, {file, true}},
          {Step::keys, "Escape", none, clear}}},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (const Step& step : way.steps) {
            switch (step.kind) {
            case Step::keys: keys(QString::fromLatin1(step.keysOrWhat)); break;
            case Step::click:
                pointerAt(centreOf(step.entry));
                click();
                break;
            case Step::hover: pointerAt(centreOf(step.entry)); break;
            case Step::park: park(); break;
            case Step::clickAway:
                park();
                click();
                break;
            }
            expectState(step.then, step.keysOrWhat);
        }
    }
}

}  // namespace
}  // namespace quillora
