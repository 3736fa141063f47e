// ui: the main window as a person waits for it, offscreen on the software back end: start to the
// first frame, selecting a long transcript, scrolling it, search keystrokes, player ticks and
// the live transcript. Every figure is from the action to the frame that shows it.
#include <QApplication>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "app/app_model.h"
#include "app/app_services.h"
#include "app/library_load.h"
#include "app/icon_theme.h"
#include "app/ui/shell.h"
#include "command.h"
#include "process_clock.h"
#include "platform/media_libraries.h"
#include "platform/player_backend.h"

// Pulls in the statically linked QML module, which the linker could otherwise drop. The macro
// declares a symbol by name, so it has to stand outside the namespaces below.
Q_IMPORT_QML_PLUGIN(QuilloraPlugin)

namespace quillora::bench {
namespace {

using Clock = std::chrono::steady_clock;

double round2(double v) { return std::round(v * 100) / 100; }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of the calling thread alone: what worker threads do is left out, and so is time
// spent asleep in the event loop.
double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Nearest rank, without interpolation; p is above 0 and at most 1. Four values at 0.5 give ceil(2)
// - 1 = 1, the second smallest; at 1.0 the result is the largest. The vector is taken by value, so
// the sort leaves the caller's order alone. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Plays nothing: the position runs with the wall clock from where playback started.
class ClockBackend : public audio::PlayerBackend {
public:
    void open(const std::filesystem::path&) override {}
    // Ten hours in seconds, far beyond the few seconds the benchmark plays.
    double duration() const override { return 36000; }
    double position() const override {
        // With from_ at 10, a start 2 s ago and a rate of 1.5 this gives 13. While paused the
        // clock is ignored and from_ alone counts.
        return playing_ ? from_ + std::chrono::duration<double>(Clock::now() - began_).count() * rate_ : from_;
    }
    // Both fields move together: with the old began_, the time played before the jump would be
    // added to the new position.
    void setPosition(double seconds) override {
        from_ = seconds;
        began_ = Clock::now();
    }
    // The span starts now, so time spent paused is not counted; from_ still holds what pause() or
    // setPosition() left there.
    void play() override {
        began_ = Clock::now();
        playing_ = true;
    }
    // The position must be read while playing_ is still true; the other way round position() would
    // return the old from_ and the time played would be lost.
    void pause() override {
        from_ = position();
        playing_ = false;
    }
    void stop() override { pause(); }
    void setRate(float rate) override { rate_ = rate; }
    bool isPlaying() const override { return playing_; }
    // The handler is dropped: this back end never reports an end of playback.
    void setFinishedHandler(std::function<void(const std::string&)>) override {}

private:
    double from_ = 0;
    float rate_ = 1;
    bool playing_ = false;
    Clock::time_point began_ = Clock::now();
};

// A recorder the benchmark sets into the recording phase and feeds lines.
class BenchRecorder : public RecorderControl {
public:
    using RecorderControl::setPhase;
    bool canRecordMeeting() const override { return true; }
    // Nothing is recorded or written. The phase changes before `done` runs, so the callback
    // already finds the recorder recording, and it runs inside this call, not later from the event
    // loop.
    void start(const std::filesystem::path&, const std::string&, bool, std::function<void(bool)> done) override {
        setPhase(Phase::Recording);
        done(true);
    }
    // Reports no result, since there is no take to keep.
    void stop(std::function<void(std::optional<RecorderResult>)> done) override {
        setPhase(Phase::Idle);
        done(std::nullopt);
    }
    void cancel(std::function<void()> done) override {
        setPhase(Phase::Idle);
        done();
    }
    void pause() override { setPhase(Phase::Paused); }
    void resume() override { setPhase(Phase::Recording); }
};

// Frames of one window: the time of the first frame whose scene satisfies `ready`.
class Frames {
public:
    // The slot holds `this`, so the object must stay where it is for as long as the window can
    // deliver frames.
    explicit Frames(QQuickWindow* window) : window_(window) {
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
            ++count_;
            // Only the first matching frame sets the time; later ones leave it until measure()
            // resets it. Without a condition the very next frame counts.
            if (!at_ && (!ready_ || ready_())) at_ = Clock::now();
        });
    }
    int count() const { return count_; }

    // Milliseconds from the start of `action` to the first frame that shows what `ready` asks for.
    double measure(const std::function<void()>& action, std::function<bool()> ready = {}) {
        // Frames still due from earlier changes go by first; otherwise one of them could be taken
        // for the answer to this action.
        settle();
        at_.reset();
        ready_ = std::move(ready);
        // The old time is cleared and the condition set before the clock starts, so that a frame
        // drawn while the action itself runs is judged correctly too.
        const auto begin = Clock::now();
        action();
        window_->update();  // a frame also when the action changed nothing visible
        if (!waitFor([this] { return at_.has_value(); }, std::chrono::seconds(20)))
            throw std::runtime_error("no frame came");
        // The condition usually refers to the caller's locals, so it is let go before they end.
        ready_ = {};
        // Uses the time noted when the frame was swapped, so the delay until the wait above
        // returns is not included.
        return ms(*at_ - begin);
    }

    // Lets already scheduled frames and posted work go by.
    void settle() {
        // Three passes take what is queued without blocking. Only if one of them drew a frame does
        // the loop run 15 ms more, since an animation or a follow-up may be under way; the
        // condition that is never true makes waitFor() a plain pause that still handles events.
        const int before = count_;
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (count_ != before) waitFor([] { return false; }, std::chrono::milliseconds(15));
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        // Wakes the loop at the deadline only: polling would be counted as the window's own work.
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(timeout);
        // The condition is tested before the deadline, so one that already holds returns true
        // without running the loop, and one met by the last batch of events still counts. It is
        // tested again only after events were handled, so it has to depend on something the event
        // loop changes.
        while (!done()) {
            if (Clock::now() >= end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

private:
    QQuickWindow* window_;
    int count_ = 0;
    std::optional<Clock::time_point> at_;
    std::function<bool()> ready_;
};

// Depth first along the visual tree, a parent before its children, so the outermost match wins. A
// null root gives null, which lets callers pass on a failed lookup.
QQuickItem* findItem(QQuickItem* root, const std::function<bool(QQuickItem*)>& match) {
    if (!root) return nullptr;
    if (match(root)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, match)) return found;
    return nullptr;
}
// isVisible() also takes the ancestors into account, so an item inside a hidden page is not found.
QQuickItem* named(QQuickWindow* window, const QString& name) {
    return findItem(window->contentItem(), [&](QQuickItem* i) { return i->objectName() == name && i->isVisible(); });
}
// The list is sought by name first, then as the first list view of any kind within the transcript
// view. The class is compared by name because QQuickListView is a private Qt class. Look the list
// up again after a change of mode or selection, as the QML may have built another.
QQuickItem* segmentList(QQuickWindow* window) {
    QQuickItem* view = named(window, QStringLiteral("transcriptView"));
    if (!view) return nullptr;
    if (auto* list = findItem(view, [](QQuickItem* i) { return i->objectName() == QLatin1String("segmentList"); }))
        return list;
    return findItem(view, [](QQuickItem* i) { return i->inherits("QQuickListView"); });
}

// sendEvent() delivers at once, so both events have been handled on return. The window passes them
// to its focus item, so the target needs active focus beforehand.
void sendKey(QQuickWindow* window, int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &release);
}

// Top to bottom, a quarter of the view per frame; the time of each frame.
std::vector<double> scrollThrough(Frames& frames, QQuickItem* list) {
    std::vector<double> times;
    // A list view's content need not begin at 0: originY shifts as row heights are estimated, so
    // both the top and the end are worked out from it.
    list->setProperty("contentY", list->property("originY").toDouble());
    // Draws the jump to the top now, so it does not count in the first step's time.
    frames.measure([] {});
    // A view 600 high moves 150 a frame; the minimum keeps a very low view from taking tiny steps
    // or none.
    const double step = std::max(20.0, list->height() / 4);
    for (int i = 0; i < 100000 && !list->property("atYEnd").toBool(); ++i) {
        // Worked out anew at each step, because contentHeight is an estimate that changes as rows
        // are made. With origin 0, content 2000 and height 600 the end is 1400: from 1350 the next
        // step stops at 1400, is timed, and ends the loop. A list that fits its view yields no
        // times, and percentile() then reports 0.
        const double end = list->property("originY").toDouble() + list->property("contentHeight").toDouble() - list->height();
        const double y = std::min(list->property("contentY").toDouble() + step, end);
        times.push_back(frames.measure([&] { list->setProperty("contentY", y); }));
        if (y >= end) break;
    }
    return times;
}

// The segment rows alive in the transcript view, by identity: a row made anew is a new item.
std::optional<QSet<QQuickItem*>> rowItems(QQuickWindow* window) {
    // No view gives nullopt, not an empty set, so that run() can tell "unknown" from "no rows
    // made".
    QQuickItem* view = named(window, QStringLiteral("transcriptView"));
    if (!view) return std::nullopt;
    QSet<QQuickItem*> rows;
    for (QQuickItem* item : view->findChildren<QQuickItem*>())
        if (item->objectName().startsWith(QLatin1String("segment-"))) rows.insert(item);
    return rows;
}

int run(const Args& args) {
    const auto root = args.value("--root");
    if (!root) throw std::runtime_error("ui needs --root DIR");
    ::setenv("QT_QPA_UPDATE_IDLE_TIME", "0", 1);
    // The platform is chosen when the QApplication is made, so this must come before it; a value
    // from the environment wins.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The back end must be fixed before the first Quick window starts its scene graph, and the
    // styles before any controls are loaded.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // QApplication keeps references to argc and argv, so they must outlive it.
    int argc = 1;
    char name[] = "quillora-bench";
    char* argv[] = {name, nullptr};
    // As the application does: the library is read while the application is made.
    auto load = std::make_shared<LibraryLoad>(std::filesystem::path(*root));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    IconTheme::install();

    AppServices services = AppServices::defaults();
    services.libraryRoot = *root;
    services.libraryLoad = std::move(load);
    services.makeRecorder = [] { return std::unique_ptr<RecorderControl>(std::make_unique<BenchRecorder>()); };
    services.playerBackend = [] { return std::unique_ptr<audio::PlayerBackend>(std::make_unique<ClockBackend>()); };
    AppModel model(std::move(services));
    AppModel::setShared(&model);
    // The shell gets operations that do nothing or agree at once, so no dialog or unfinished work
    // can hold up the run.
    QuitController::Operations ops;
    ops.flushSaves = [] { return true; };
    ops.recordingUnderWay = [] { return false; };
    ops.showRecorder = [] {};
    ops.finishRecordingThen = [](std::function<void()> done) { done(); };
    ops.quit = [] {};
    ui::Shell shell(std::move(ops), nullptr);

    nlohmann::json out;
    {
        // The engine lives in a block of its own, so the window and its bindings are gone before
        // the model and the shell they refer to.
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)},
                                     {QStringLiteral("shell"), QVariant::fromValue(&shell)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillora/MainWindow.qml")));
        // load() does not throw; a failure shows only as an empty list of root objects.
        if (engine.rootObjects().isEmpty()) throw std::runtime_error("the main window did not load");
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        Frames frames(window);
        if (!Frames::waitFor([&] { return frames.count() > 0; }, std::chrono::seconds(30)))
            throw std::runtime_error("the main window never drew");
        out["start_ms"] = round2(msSinceProcessStart());
        // As the application does once its window is drawn: FFmpeg opened on a thread of its own.
        std::jthread mediaLibraries([] {
            // An exception leaving a thread's function would end the process. The thread is joined
            // when the block ends.
            try {
                audio::openMediaLibraries();
            } catch (const std::exception&) {
            }
        });
        out["cores"] = std::thread::hardware_concurrency();
        out["transcripts"] = model.library()->rowCount();

        // The longest transcripts, a few of them for repeated selections.
        std::vector<const Transcript*> longest;
        for (const auto& t : model.transcripts()) longest.push_back(&t);
        std::stable_sort(longest.begin(), longest.end(),
                         [](auto* a, auto* b) { return a->segments.size() > b->segments.size(); });
        // The selections below use indexes 0 to 2.
        if (longest.size() < 3) throw std::runtime_error("the library needs at least three transcripts");
        const auto idOf = [](const Transcript* t) { return QString::fromStdString(t->id.text()); };
        out["segments"] = longest.front()->segments.size();

        // ---- Selecting ----
        const auto selectMs = [&](const QString& id) {
            // Timed up to the first frame where the list exists and has rows, so a transcript
            // without segments would run into the time-out of measure().
            return frames.measure([&] { model.setProperty("selection", id); },
                                  [&] {
                                      QQuickItem* list = segmentList(window);
                                      return list && list->property("count").toInt() > 0;
                                  });
        };
        out["select_ms"] = round2(selectMs(idOf(longest[0])));
        std::vector<double> again;
        // Selects transcripts 1, 2, 0 and 1, starting from 0, so each step is a real change. The
        // median of the four is the second smallest.
        for (int i = 1; i <= 4; ++i) again.push_back(selectMs(idOf(longest[static_cast<std::size_t>(i % 3)])));
        out["select_again_median_ms"] = round2(percentile(again, 0.5));
        const QString shown = idOf(longest[1]);
        // The loop above ends on this transcript, so a further selection happens only if the model
        // did not keep it. The player section relies on it being shown.
        if (model.property("selection").toString() != shown) selectMs(shown);

        // ---- Scrolling ----
        QQuickItem* list = segmentList(window);
        if (!list) throw std::runtime_error("no transcript list");
        auto times = scrollThrough(frames, list);
        out["scroll_frames"] = times.size();
        out["scroll_p95_ms"] = round2(percentile(times, 0.95));
        out["scroll_max_ms"] = round2(percentile(times, 1.0));
        QQuickItem* view = named(window, QStringLiteral("transcriptView"));
        // property() gives an invalid value for a name the item does not have, which is how a view
        // without edit mode is recognised.
        if (view && view->property("editing").isValid()) {
            frames.measure([&] { view->setProperty("editing", true); });
            times = scrollThrough(frames, segmentList(window));
            out["scroll_edit_p95_ms"] = round2(percentile(times, 0.95));
            out["scroll_edit_max_ms"] = round2(percentile(times, 1.0));
            frames.measure([&] { view->setProperty("editing", false); });
        } else {
            out["scroll_edit_p95_ms"] = nullptr;  // the view has no edit mode
        }
        list = segmentList(window);
        // Back to the top, where the player section starts its playhead.
        frames.measure([&] { list->setProperty("contentY", list->property("originY")); });

        // ---- Player ticks: the row under the playhead follows, nothing else should change ----
        {
            Player* player = model.player();
            player->load(std::filesystem::path(*root) / "bench-audio.m4a");
            frames.settle();
            // Gives the effects of loading time to finish, so that rows they make are in the first
            // snapshot and not put down to the ticks.
            Frames::waitFor([] { return false; }, std::chrono::milliseconds(300));
            const auto rowsBefore = rowItems(window);
            int ticks = 0;
            auto counter = QObject::connect(player, &Player::timeChanged, [&] { ++ticks; });
            player->play(longest[1]->segments.front().start);
            const double cpuBegin = threadCpuMs();
            // Read after play(), so a tick sent from within that call is not counted.
            const int ticksBegin = ticks;
            const int framesBegin = frames.count();
            // Ends after 30 ticks or 10 s, so fewer may have come; the figures below divide by the
            // number counted and give 0 if there were none.
            Frames::waitFor([&] { return ticks - ticksBegin >= 30; }, std::chrono::seconds(10));
            const double cpu = threadCpuMs() - cpuBegin;
            const int counted = ticks - ticksBegin;
            const int tickFrames = frames.count() - framesBegin;
            player->pause();
            // The slot refers to a local counter, so it must be disconnected before this block
            // ends.
            QObject::disconnect(counter);
            // The same span with the player still: what the window costs anyway.
            const double idleBegin = threadCpuMs();
            const auto idleStart = Clock::now();
            const int idleFramesBegin = frames.count();
            Frames::waitFor([] { return false; }, std::chrono::milliseconds(counted * 100));
            // The wait may overrun, so the cost is scaled to the nominal span: 30 ticks make 3000
            // ms, and 6.12 ms of work over 3060 ms becomes 6.0, or 0.2 per tick. The minimum of 1
            // guards the division when no tick came.
            const double idle = (threadCpuMs() - idleBegin) * (counted * 100.0) / std::max(1.0, ms(Clock::now() - idleStart));
            const int idleFrames = frames.count() - idleFramesBegin;
            const auto rowsAfter = rowItems(window);
            out["ticks"] = counted;
            out["tick_cpu_ms"] = round2(counted ? cpu / counted : 0);
            out["tick_frames"] = tickFrames;
            // The still window over as many 0.1 s spans: frames it draws anyway (animations).
            out["idle_cpu_per_100ms"] = round2(counted ? idle / counted : 0);
            out["idle_frames"] = idleFrames;
            // Counts items present after but not before, that is, rows built during playback or
            // the still span; rows that vanished are not counted.
            if (rowsBefore && rowsAfter) out["tick_rows_made"] = static_cast<int>((*rowsAfter - *rowsBefore).size());
            else out["tick_rows_made"] = "unknown";
            player->load(std::nullopt);
        }

        // ---- Search keystrokes ----
        {
            QQuickItem* field = named(window, QStringLiteral("searchField"));
            if (!field) throw std::runtime_error("no search field");
            field->forceActiveFocus();
            frames.settle();
            const auto type = [&](QChar c) {
                // Qt's codes for A to Z equal the capital letters' code points, so the cast gives
                // the key; whatever is not a letter is sent as the space bar, so only letters and
                // spaces suit this helper.
                return frames.measure([&] { sendKey(window, c.isLetter() ? Qt::Key(c.toUpper().unicode()) : Qt::Key_Space, QString(c)); });
            };
            const auto erase = [&] {
                while (!field->property("text").toString().isEmpty()) sendKey(window, Qt::Key_Backspace, {});
                // Draws the emptied field here, so that the clearing is not timed with the next
                // key.
                frames.measure([] {});
            };
            const QString words = QStringLiteral("budget review");
            out["search_first_ms"] = round2(type(words[0]));  // the index is built here
            std::vector<double> keys;
            // The first letter is reported on its own and kept out of this list. Twelve keys here
            // and fifteen below make 27, so the 95th percentile is the 26th, the second slowest.
            for (qsizetype i = 1; i < words.size(); ++i) keys.push_back(type(words[i]));
            erase();
            for (const QString& more : {QStringLiteral("meeting"), QStringLiteral("deadline")})
                for (QChar c : more) keys.push_back(type(c));
            out["search_keys"] = keys.size();
            out["search_p95_ms"] = round2(percentile(keys, 0.95));
            out["search_max_ms"] = round2(percentile(keys, 1.0));
            erase();
            model.setTitle(idOf(longest[2]), QStringLiteral("Renamed for the benchmark"));
            // Lets the work and frames queued by the new title go by, so that the next figure
            // times the keystroke alone.
            frames.settle();
            out["search_after_change_ms"] = round2(type(QChar('p')));
            erase();
        }

        // ---- The live transcript while recording ----
        {
            // The cast holds because makeRecorder above creates nothing but a BenchRecorder;
            // change both together.
            auto* recorder = static_cast<BenchRecorder*>(model.recorder());
            recorder->setPhase(RecorderControl::Phase::Recording);
            model.setShowRecorder(true);
            std::vector<Segment> lines;
            const auto line = [&](int i) {
                Segment s;
                s.start = i * 3.0;
                s.end = s.start + 2.5;
                s.text = "We should review the budget with the team before the release, line " + std::to_string(i) + ".";
                s.speaker = i % 2 ? Speaker::others : Speaker::me;
                return s;
            };
            for (int i = 0; i < 599; ++i) lines.push_back(line(i));
            const auto liveCount = [&] {
                QQuickItem* live = named(window, QStringLiteral("liveLines"));
                // -1 matches no count waited for, so a list that is not yet visible never passes
                // as ready.
                return live ? live->property("count").toInt() : -1;
            };
            frames.measure([&] { recorder->lines()->setLines(lines); }, [&] { return liveCount() == 599; });
            std::vector<double> appends;
            for (int i = 599; i < 609; ++i) {
                lines.push_back(line(i));
                const int want = i + 1;
                // setLines() is given the whole transcript each time, so the figure covers handing
                // over some 600 lines, not just the new one; building the line stays outside the
                // timing.
                appends.push_back(frames.measure([&] { recorder->lines()->setLines(lines); },
                                                 [&] { return liveCount() == want; }));
            }
            out["live_ms"] = round2(appends.front());
            // With ten values the 95th percentile is the slowest append.
            out["live_p95_ms"] = round2(percentile(appends, 0.95));
            model.setShowRecorder(false);
            recorder->setPhase(RecorderControl::Phase::Idle);
        }
        // Lets the recorder view close while the window and the model still exist.
        frames.settle();
    }
    // The figures are printed once, after the window is gone; an exception on the way leaves no
    // partial line.
    std::cout << out.dump() << std::endl;
    // The model is a local, so the shared pointer is cleared before it is destroyed.
    AppModel::setShared(nullptr);
    return 0;
}

const Registrar registrar("ui", "ui --root DIR   (a library from make-library; offscreen, software)", run);

}  // namespace
}  // namespace quillora::bench
