// AppModel: Making and ending the model, and the worker threads it runs.
#include "app/app_model.h"

#include "app/app_model_internal.h"
#include "app/library_load.h"
#include "platform/work_limit.h"

namespace quillora {

namespace {

AppModel* sharedModel = nullptr;

}  // namespace

AppModel::AppModel(AppServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      recorder_(services_.makeRecorder ? services_.makeRecorder() : AppServices::defaultRecorderFactory()()),
      player_(services_.playerBackend ? new Player(services_.playerBackend, this) : new Player(this)),
      store_(services_.libraryRoot.empty() ? LibraryStore::defaultRoot() : services_.libraryRoot),
      library_(*this),
      engineRuns_(std::make_shared<WorkLimit>(services_.engineRunLimit)),
      imports_(std::make_shared<WorkLimit>(services_.importLimit)) {
    // The application's own sound must never reach a take's "Others" track.
    connect(recorder_.get(), &RecorderControl::phaseChanged, player_, [this] {
        player_->setPlaybackBlocked(recorder_->phase() != RecorderControl::Phase::Idle);
    });
    if (!services_.scheduler) services_.scheduler = Scheduler::timers();
    if (!services_.currentLocale) services_.currentLocale = [] { return Locales::currentLocaleID(); };
    if (!services_.preferredLanguages) services_.preferredLanguages = [this] {
        return std::vector<std::string>{services_.currentLocale()};
    };

    // The first language: the stored text unchanged, else the current locale (not stored).
    const QVariant stored = settings().value(QStringLiteral("language"));
    languageID_ = stored.isValid() ? stored.toString().toStdString() : Locales::normalize(services_.currentLocale());

    // Made before the library is taken: from then on the application may be opening a library
    // beside the read, and making a thread waits for the loader.
    const std::function<void()> sweep = prepareSweep();

    library_.beginReset();
    auto load = std::move(services_.libraryLoad);
    LibraryLoad::Library loaded = load && load->root() == store_.root() ? load->take() : store_.loadContents();
    load.reset();
    transcripts_ = std::move(loaded.transcripts);
    library_.endReset();
    scheduleSearchIndexStep();
    sweep();
    startRecovery(std::move(loaded.unfinished));
}

AppModel::~AppModel() {
    if (sharedModel == this) sharedModel = nullptr;
    for (auto& [id, pending] : pendingSaves_)
        if (pending) services_.scheduler->cancel(*pending);
    pendingSaves_.clear();
    if (searchIndexStep_) services_.scheduler->cancel(*searchIndexStep_);
    // Every worker is asked to stop first, then each is joined: a recognition may take a while
    // to notice, and they all notice at once. What they post afterwards dies with this object.
    for (auto& [handle, worker] : workers_) worker->task.cancel();
    for (auto& [handle, worker] : workers_) {
        try {
            worker->task.get();
        } catch (...) {
        }
    }
    workers_.clear();
}

AppModel* AppModel::shared() { return sharedModel; }
void AppModel::setShared(AppModel* model) { sharedModel = model; }

void AppModel::cancelWorker(std::uint64_t handle) {
    if (auto it = workers_.find(handle); it != workers_.end()) it->second->task.cancel();
}

void AppModel::workerEnded(std::uint64_t handle) {
    auto it = workers_.find(handle);
    if (it == workers_.end()) return;
    try {
        it->second->task.get();  // the thread has posted its last word: this join is short
    } catch (...) {
    }
    workers_.erase(it);
}

std::optional<std::string> AppModel::describe(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("An unknown error occurred.");
    }
}

}  // namespace quillora
