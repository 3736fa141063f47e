// AppModel: Takes cut off by an ended process, brought back into the library.
#include "app/app_model.h"

#include "app/app_model_internal.h"
#include "engine/recovery.h"

#include <condition_variable>
#include <mutex>

namespace quillora {

namespace fs = std::filesystem;

struct AppModel::RecoveryRun {
    std::vector<fs::path> folders;
    std::size_t next = 0;
    int recovered = 0;
};

namespace {

// Shut until opened once; a stop ends the wait.
class Gate {
public:
    // False when stopped first.
    bool wait(const std::stop_token& stop) {
        const std::stop_callback onStop(stop, [this] { open(); });
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return open_; });
        return !stop.stop_requested();
    }
    void open() {
        {
            std::lock_guard lock(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace

std::function<void()> AppModel::prepareSweep() {
    auto gate = std::make_shared<Gate>();
    // What writers killed mid-way left in any folder (a take's own also go with its recovery).
    runWorker<int>(
        [gate, root = store_.root()](std::stop_token stop) {
            return gate->wait(stop) ? Recovery::removeDeadPartialsUnder(root, stop) : 0;
        },
        [](std::optional<int>, std::exception_ptr) {});
    return [gate] { gate->open(); };
}

void AppModel::startRecovery(std::vector<fs::path> folders) {
    if (folders.empty()) return;
    auto run = std::make_shared<RecoveryRun>();
    run->folders = std::move(folders);
    recoverNext(run);
}

void AppModel::recoverNext(std::shared_ptr<RecoveryRun> run) {
    while (run->next < run->folders.size()) {
        const fs::path folder = run->folders[run->next++];
        auto id = Uuid::parse(folder.filename().string());
        if (!id || transcript(*id) || recordingID_ == *id) continue;
        Recovery::Tools tools{services_.mix, services_.compress, services_.duration};
        runWorker<std::optional<Recovery::Outcome>>(
            [folder, tools](std::stop_token stop) { return Recovery::recoverFolder(folder, tools, stop); },
            [this, run, id = *id](std::optional<std::optional<Recovery::Outcome>> result, std::exception_ptr) {
                // A failed folder is left as it is and offered again at the next start.
                if (result && *result && (*result)->duration > Recovery::kShortestTake && !transcript(id)) {
                    const Recovery::Outcome& o = **result;
                    Transcript t;
                    t.id = id;
                    t.source = o.meeting ? SourceKind::meeting : SourceKind::recording;
                    t.title = o.meeting ? "Recovered meeting" : "Recovered recording";
                    t.created = Date::now();
                    t.duration = o.duration;
                    t.localeID = languageID_;
                    t.audioFile = o.audioFile;
                    t.trackFiles = o.trackFiles;
                    t.needsTranscription = true;
                    insert(std::move(t));
                    // Announced only once on disk: unsaved, it is offered again at the next start.
                    if (!pendingSaves_.count(id)) ++run->recovered;
                }
                recoverNext(run);
            });
        return;
    }
    if (run->recovered == 1) {
        setAlert(std::string("A recording that was cut off (the app was closed while recording) has been recovered. It "
                             "is in the library as \u201CNot transcribed yet\u201D."));
    } else if (run->recovered >= 2) {
        setAlert(std::to_string(run->recovered) +
                 " recordings that were cut off (the app was closed while recording) have been recovered. They are "
                 "in the library as \u201CNot transcribed yet\u201D.");
    }
}

}  // namespace quillora
