#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "common/staged_player_backend.h"
#include "app/app_model.h"
#include "engine_qt/support/qt_app.h"

namespace quillora::test {

using namespace std::chrono_literals;

// Debounce timers that run only when the test moves the clock.
class ManualScheduler : public Scheduler {
public:
    Handle schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
    void cancel(Handle handle) override;
    // Moves the clock and runs, in order, everything that became due.
    void advance(std::chrono::milliseconds by);
    std::size_t pending() const { return items_.size(); }

private:
    struct Item {
        std::chrono::milliseconds due;
        std::function<void()> work;
    };
    std::chrono::milliseconds now_{0};
    Handle next_ = 1;
    std::map<Handle, Item> items_;
};

// A latch for fake workers: each pass waits for a permit (or the stop token) and records its
// token, so a test can see that a stop was asked for.
class Gate {
public:
    // Called on a worker: throws Cancelled when stopped before a permit comes.
    void pass(std::stop_token stop);
    void release(int permits = 1);
    void open();  // every pass from now on goes through
    int entered() const;
    // Whether the stop of the n-th pass (0-based) was requested.
    bool stopRequested(int n) const;
    // Runs the event loop until `n` passes have entered.
    bool waitEntered(int n, std::chrono::milliseconds limit = 15s) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    int permits_ = 0;
    bool open_ = false;
    int entered_ = 0;
    std::vector<std::stop_token> tokens_;
};

// A recorder whose operations finish when the test says.
class FakeRecorder : public RecorderControl {
public:
    bool canRecordMeeting() const override { return true; }
    void start(const std::filesystem::path& folder, const std::string& localeID, bool meeting,
               std::function<void(bool)> done) override;
    void stop(std::function<void(std::optional<RecorderResult>)> done) override;
    void cancel(std::function<void()> done) override;
    void pause() override { setPhase(Phase::Paused); }
    void resume() override { setPhase(Phase::Recording); }

    void finishStart(bool ok);
    void finishStop(std::optional<RecorderResult> result);
    void finishCancel();

    int starts = 0, stops = 0, cancels = 0;
    std::filesystem::path folder;
    std::string localeID;
    bool meeting = false;

private:
    std::function<void(bool)> startDone_;
    std::function<void(std::optional<RecorderResult>)> stopDone_;
    std::function<void()> cancelDone_;
};

// What the store seam wrote and whether it fails.
struct StoreLog {
    bool failSave = false;
    bool failRemove = false;
    std::vector<Transcript> saved;  // every successful save, in order
    int removes = 0;
    int savesOf(const Uuid& id) const;
    std::optional<Transcript> lastSaved(const Uuid& id) const;
};

// A fake speech engine: each call records itself, reports `progress` from its worker, passes
// the gate, then gives the scripted segments or throws the scripted error.
struct EngineScript {
    struct Call {
        std::filesystem::path file;
        std::string localeID;
        std::optional<Speaker> speaker;
    };
    Gate gate;
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    double reportBeforeGate = 0.5;
    std::function<std::vector<Segment>(const Call&)> segments = [](const Call&) { return std::vector<Segment>{}; };
    std::function<void(const Call&)> fail;  // throws to fail a call
    std::vector<Call> callsCopy();
};

struct ImportScript {
    Gate gate;
    std::atomic<int> calls{0};
    bool real = false;         // run the real import (after the gate)
    bool ignoresStop = false;  // writes its file even after a stop, as a slow writer may
};

struct SummaryScript {
    Gate gate;
    std::function<Summary(const Transcript&)> result = [](const Transcript& t) {
        return Summary{"About " + t.title, {"point"}, {}, Date{1}};
    };
};


// One model over a fresh library folder, with every service replaced by a fake the test drives.
class Harness {
public:
    Harness();
    ~Harness();

    AppServices services();  // the fakes; tests may change members before make()
    AppModel& make(std::optional<AppServices> services = std::nullopt);
    AppModel& model() { return *model_; }
    void destroy() { model_.reset(); }
    FakeRecorder& recorder() { return *static_cast<FakeRecorder*>(model_->recorder()); }

    // A transcript written to the library folder before the model is made.
    Transcript addStored(const std::string& title, double created, int segments = 2, bool withAudio = true);
    std::filesystem::path root() const { return root_; }
    std::filesystem::path folder(const Uuid& id) const { return root_ / id.text(); }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<StoreLog> store = std::make_shared<StoreLog>();
    std::shared_ptr<EngineScript> engine = std::make_shared<EngineScript>();
    std::shared_ptr<ImportScript> importer = std::make_shared<ImportScript>();
    std::shared_ptr<SummaryScript> summarizer = std::make_shared<SummaryScript>();
    std::shared_ptr<PlayerStage> playerStage = std::make_shared<PlayerStage>();
    std::shared_ptr<QString> clipboard = std::make_shared<QString>();
    std::vector<std::string> languages{"en-US", "en-GB", "de-DE"};

private:
    QTemporaryDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<AppModel> model_;
};

// Segments with fresh ids: texts at starts 0, 5, 10, …
std::vector<Segment> segmentsOf(const std::vector<std::string>& texts, std::optional<Speaker> speaker = std::nullopt,
                                double step = 5);

}  // namespace quillora::test
