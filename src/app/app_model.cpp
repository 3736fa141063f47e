#include "app/app_model.h"

#include <algorithm>
#include <system_error>

#include <QMimeDatabase>
#include <QQmlEngine>
#include <QPointer>
#include <QSettings>
#include <QStringDecoder>

#include "app/export_document.h"
#include "core/date_text.h"
#include "core/exporter.h"
#include "core/segmenter.h"
#include "engine/recovery.h"
#include "platform/task.h"
#include "platform/work_limit.h"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kSaveDelay{600};
constexpr const char* kStartingLine = "Starting…";
constexpr const char* kReadingLine = "Reading the audio…";

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QSettings settings() { return QSettings(QStringLiteral("Quillora"), QStringLiteral("Quillora")); }

AppModel* sharedModel = nullptr;

}  // namespace

// A worker thread the model started; parked here until it posts its end, then joined.
struct AppModel::Worker {
    Task<void> task;
};

struct AppModel::ImportQueue {
    std::vector<fs::path> paths;
    std::size_t next = 0;
};

struct AppModel::RecoveryRun {
    std::vector<fs::path> folders;
    std::size_t next = 0;
    int recovered = 0;
};

// ---- Making and ending ----

AppModel::AppModel(AppServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      recorder_(services_.makeRecorder ? services_.makeRecorder() : AppServices::defaultRecorderFactory()()),
      player_(services_.playerBackend ? new Player(services_.playerBackend, this) : new Player(this)),
      store_(services_.libraryRoot.empty() ? LibraryStore::defaultRoot() : services_.libraryRoot),
      library_(*this),
      engineRuns_(std::make_shared<WorkLimit>(services_.engineRunLimit)),
      imports_(std::make_shared<WorkLimit>(services_.importLimit)) {
    // The views read these through properties; QML must never think it owns them.
    QQmlEngine::setObjectOwnership(recorder_.get(), QQmlEngine::CppOwnership);
    // The application's own sound must never reach a take's "Others" track.
    connect(recorder_.get(), &RecorderControl::phaseChanged, player_, [this] {
        player_->setPlaybackBlocked(recorder_->phase() != RecorderControl::Phase::Idle);
    });
    QQmlEngine::setObjectOwnership(&library_, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(&searchResults_, QQmlEngine::CppOwnership);
    if (!services_.scheduler) services_.scheduler = Scheduler::timers();
    if (!services_.currentLocale) services_.currentLocale = [] { return Locales::currentLocaleID(); };
    if (!services_.preferredLanguages) services_.preferredLanguages = [this] {
        return std::vector<std::string>{services_.currentLocale()};
    };

    // The first language: the stored text unchanged, else the current locale (not stored).
    const QVariant stored = settings().value(QStringLiteral("language"));
    languageID_ = stored.isValid() ? stored.toString().toStdString() : Locales::normalize(services_.currentLocale());

    library_.beginReset();
    transcripts_ = store_.loadAll();
    library_.endReset();

    startRecovery(store_.unfinishedFolders());
}

AppModel::~AppModel() {
    if (sharedModel == this) sharedModel = nullptr;
    for (auto& [id, pending] : pendingSaves_)
        if (pending) services_.scheduler->cancel(*pending);
    pendingSaves_.clear();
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

// ---- Workers ----

template <class T>
std::uint64_t AppModel::runWorker(std::function<T(std::stop_token)> work,
                                  std::function<void(std::optional<T>, std::exception_ptr)> finish) {
    const std::uint64_t handle = nextWorker_++;
    auto worker = std::make_unique<Worker>();
    auto shared = std::make_shared<std::function<void(std::optional<T>, std::exception_ptr)>>(std::move(finish));
    worker->task = Task<void>([this, handle, work = std::move(work), shared](std::stop_token stop) mutable {
        auto outcome = std::make_shared<std::pair<std::optional<T>, std::exception_ptr>>();
        try {
            outcome->first.emplace(work(stop));
        } catch (...) {
            outcome->second = std::current_exception();
        }
        // The model is alive here: its destructor joins this thread before it goes.
        QMetaObject::invokeMethod(
            this,
            [this, handle, shared, outcome] {
                workerEnded(handle);
                try {
                    (*shared)(std::move(outcome->first), outcome->second);
                } catch (const std::exception& e) {
                    setAlert(std::string(e.what()));
                } catch (...) {
                }
            },
            Qt::QueuedConnection);
    });
    workers_[handle] = std::move(worker);
    return handle;
}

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

// ---- Published state ----

const Transcript* AppModel::transcript(const std::optional<Uuid>& id) const {
    if (!id) return nullptr;
    const int i = indexOf(*id);
    return i < 0 ? nullptr : &transcripts_[static_cast<std::size_t>(i)];
}

int AppModel::indexOf(const Uuid& id) const {
    for (std::size_t i = 0; i < transcripts_.size(); ++i)
        if (transcripts_[i].id == id) return static_cast<int>(i);
    return -1;
}

Transcript* AppModel::find(const Uuid& id) {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &transcripts_[static_cast<std::size_t>(i)];
}

std::optional<AppModel::Job> AppModel::job(const Uuid& id) const {
    auto it = jobEntries_.find(id);
    if (it == jobEntries_.end()) return std::nullopt;
    return it->second.job;
}

void AppModel::setSelection(const std::optional<Uuid>& id) {
    selection_ = id;
    emit selectionChanged();
}

void AppModel::setLanguageID(const std::string& id) {
    languageID_ = id;
    settings().setValue(QStringLiteral("language"), qs(id));
    emit languageIDChanged();
}

void AppModel::setAlert(std::optional<std::string> text) {
    alert_ = std::move(text);
    emit alertChanged();
}

void AppModel::setShowRecorder(bool on) {
    showRecorder_ = on;
    emit showRecorderChanged();
}
void AppModel::setRecordMeeting(bool on) {
    recordMeeting_ = on;
    emit recordMeetingChanged();
}
void AppModel::setShowSettings(bool on) {
    showSettings_ = on;
    emit showSettingsChanged();
}
void AppModel::setShowImporter(bool on) {
    showImporter_ = on;
    emit showImporterChanged();
}

QString AppModel::selectionText() const { return selection_ ? qs(selection_->text()) : QString(); }
void AppModel::setSelectionText(const QString& id) { setSelection(parseId(id)); }

QStringList AppModel::summarizingList() const {
    QStringList out;
    for (const auto& id : summarizing_) out << qs(id.text());
    return out;
}

QVariantList AppModel::languagesList() const {
    QVariantList out;
    for (const auto& l : languages_) out << QVariantMap{{"id", qs(l.id)}, {"name", qs(l.name)}};
    return out;
}

void AppModel::setAlertText(const QString& text) {
    setAlert(text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString()));
}

QVariantMap AppModel::jumpMap() const {
    if (!jump_) return {};
    return {{"transcript", qs(jump_->transcript.text())},
            {"segment", jump_->segment ? qs(jump_->segment->text()) : QString()},
            {"nonce", qs(jump_->nonce.text())}};
}

QString AppModel::libraryRootText() const { return QString::fromStdString(store_.root().string()); }

std::optional<Uuid> AppModel::parseId(const QString& id) {
    if (id.isEmpty()) return std::nullopt;
    return Uuid::parse(id.toStdString());
}

QStringList AppModel::importTypesList() {
    // Audio, video, then the common kinds by name, as the importer offers them.
    return {QStringLiteral("audio/*"),    QStringLiteral("video/*"),     QStringLiteral("audio/mp4"),
            QStringLiteral("audio/mpeg"), QStringLiteral("audio/x-wav"), QStringLiteral("audio/x-aiff"),
            QStringLiteral("video/mp4"),  QStringLiteral("video/quicktime")};
}

QStringList AppModel::importNameFilters() {
    return {QStringLiteral("Audio and video (*.m4a *.mp3 *.wav *.aif *.aiff *.aac *.caf *.flac *.ogg *.opus *.mp4 "
                           "*.m4v *.mov *.mkv *.webm)"),
            QStringLiteral("All files (*)")};
}

bool AppModel::isImportType(const QString& fileName) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (!type.isValid()) return false;
    auto audiovisual = [](const QString& name) {
        return name.startsWith(QLatin1String("audio/")) || name.startsWith(QLatin1String("video/"));
    };
    if (audiovisual(type.name())) return true;
    for (const QString& parent : type.allAncestors())
        if (audiovisual(parent)) return true;
    return false;
}

// ---- Changes, saving, deletion ----

void AppModel::changed(int row, bool segmentsReplaced, const std::vector<Segment>* segmentsBefore) {
    if (row < 0) return;
    const Uuid id = transcripts_[static_cast<std::size_t>(row)].id;
    library_.rowChanged(row);
    searchIndexStale_ = true;
    if (auto it = segmentModels_.find(id); it != segmentModels_.end() && segmentsBefore) {
        if (segmentsReplaced) {
            it->second->segmentsChanged({});  // new identifiers: a new list
        } else {
            it->second->segmentsChanged(*segmentsBefore);
        }
    }
    emit transcriptChanged(qs(id.text()));
    emit transcriptsChanged();
}

void AppModel::update(Transcript t, bool saveNow) {
    const int row = indexOf(t.id);
    if (row < 0) return;
    const Uuid id = t.id;
    Transcript& slot = transcripts_[static_cast<std::size_t>(row)];
    std::optional<std::vector<Segment>> before;
    if (segmentModels_.count(id)) before = slot.segments;
    slot = std::move(t);
    changed(row, false, before ? &*before : nullptr);
    if (saveNow)
        persist(id);
    else
        scheduleSave(id);
}

void AppModel::scheduleSave(const Uuid& id) {
    if (auto it = pendingSaves_.find(id); it != pendingSaves_.end() && it->second)
        services_.scheduler->cancel(*it->second);
    QPointer<AppModel> self(this);
    pendingSaves_[id] = services_.scheduler->schedule(kSaveDelay, [self, id] {
        if (self) self->persist(id);
    });
}

void AppModel::persist(const Uuid& id) {
    if (auto it = pendingSaves_.find(id); it != pendingSaves_.end()) {
        if (it->second) services_.scheduler->cancel(*it->second);
        pendingSaves_.erase(it);
    }
    const Transcript* t = transcript(id);
    if (!t) return;
    // A failed save stays pending, without a timer, for the next flush to try again.
    if (!saveOne(*t)) pendingSaves_[id] = std::nullopt;
}

bool AppModel::saveOne(const Transcript& t) {
    try {
        services_.save(store_, t);
        return true;
    } catch (const std::exception& e) {
        setAlert("The transcript could not be saved: " + std::string(e.what()));
        return false;
    }
}

bool AppModel::flushSaves() {
    std::vector<Uuid> ids;
    for (const auto& [id, pending] : pendingSaves_) ids.push_back(id);
    bool allSaved = true;
    for (const Uuid& id : ids) {
        auto it = pendingSaves_.find(id);
        if (it == pendingSaves_.end()) continue;
        if (it->second) services_.scheduler->cancel(*it->second);
        pendingSaves_.erase(it);
        const Transcript* t = transcript(id);
        if (!t) continue;
        if (!saveOne(*t)) {
            pendingSaves_[id] = std::nullopt;
            allSaved = false;
        }
    }
    return allSaved;
}

void AppModel::insert(Transcript t) {
    // Newest first; a new transcript stands before older ones and those of the same date.
    auto pos = std::find_if(transcripts_.begin(), transcripts_.end(),
                            [&](const Transcript& other) { return !(t.created < other.created); });
    const int row = static_cast<int>(pos - transcripts_.begin());
    library_.beginInsert(row);
    transcripts_.insert(pos, std::move(t));
    library_.endInsert();
    searchIndexStale_ = true;
    const Transcript& inserted = transcripts_[static_cast<std::size_t>(row)];
    emit transcriptsChanged();
    if (!saveOne(inserted)) pendingSaves_[inserted.id] = std::nullopt;
}

void AppModel::deleteTranscript(const Uuid& id) {
    // Every piece of work on it stops first; their ends then find it gone and stay silent.
    if (auto it = jobEntries_.find(id); it != jobEntries_.end() && it->second.worker) cancelWorker(*it->second.worker);
    if (auto it = importWorkers_.find(id); it != importWorkers_.end()) {
        cancelWorker(it->second);
        importWorkers_.erase(it);
    }
    if (auto it = summaryWorkers_.find(id); it != summaryWorkers_.end()) {
        cancelWorker(it->second);
        summaryWorkers_.erase(it);
        summarizing_.erase(id);
        emit summarizingChanged();
    }
    removeJob(id);
    bool hadPendingEdit = false;
    if (auto it = pendingSaves_.find(id); it != pendingSaves_.end()) {
        if (it->second) services_.scheduler->cancel(*it->second);
        pendingSaves_.erase(it);
        hadPendingEdit = true;
    }
    if (const Transcript* t = transcript(id)) {
        auto audio = store_.audioURL(*t);
        if (audio && player_->loadedFile() && *player_->loadedFile() == *audio) player_->load(std::nullopt);
    }
    try {
        services_.remove(store_, id);
    } catch (const std::exception& e) {
        setAlert("The transcript could not be deleted: " + std::string(e.what()));
        // It stays in the library: its edits must not be lost with the failed removal.
        if (hadPendingEdit) persist(id);
        return;
    }
    const int row = indexOf(id);
    if (row >= 0) {
        library_.beginRemove(row);
        transcripts_.erase(transcripts_.begin() + row);
        library_.endRemove();
        searchIndexStale_ = true;
        emit transcriptsChanged();
    }
    if (auto it = segmentModels_.find(id); it != segmentModels_.end()) {
        it->second->clear();
        it->second->deleteLater();
        segmentModels_.erase(it);
    }
    if (selection_ == id) setSelection(std::nullopt);
}

void AppModel::deleteTranscript(const QString& id) {
    if (auto u = parseId(id)) deleteTranscript(*u);
}

void AppModel::removeFolderIfOrphan(const Uuid& id) {
    if (transcript(id) || recordingID_ == id) return;
    std::error_code ec;
    const fs::path folder = store_.folder(id);
    if (fs::is_symlink(folder, ec)) return;
    if (fs::is_directory(folder, ec)) fs::remove_all(folder, ec);
}

// ---- Jobs ----

void AppModel::setJob(const Uuid& id, JobEntry entry) {
    jobEntries_[id] = std::move(entry);
    jobRowChanged(id);
}

void AppModel::removeJob(const Uuid& id) {
    if (jobEntries_.erase(id)) jobRowChanged(id);
}

void AppModel::jobRowChanged(const Uuid& id) {
    library_.rowChanged(indexOf(id), {LibraryListModel::HasJobRole, LibraryListModel::JobProgressRole,
                                      LibraryListModel::JobStatusRole, LibraryListModel::CanCancelRole});
    emit jobsChanged();
}

std::optional<std::uint64_t> AppModel::jobGeneration(const Uuid& id) const {
    auto it = jobEntries_.find(id);
    if (it == jobEntries_.end()) return std::nullopt;
    return it->second.generation;
}

bool AppModel::jobIsCurrent(const Uuid& id, std::uint64_t generation) const { return jobGeneration(id) == generation; }

// ---- Edit helpers ----

void AppModel::setTitle(const QString& id, const QString& title) {
    auto u = parseId(id);
    if (!u) return;
    const int row = indexOf(*u);
    if (row < 0) return;
    // In place: a keystroke never copies the transcript.
    transcripts_[static_cast<std::size_t>(row)].title = title.toStdString();
    library_.rowChanged(row, {LibraryListModel::TitleRole});
    searchIndexStale_ = true;
    emit transcriptChanged(id);
    scheduleSave(*u);
}

void AppModel::setSegmentText(const QString& id, const QString& segmentId, const QString& text) {
    auto u = parseId(id);
    auto s = parseId(segmentId);
    if (!u || !s) return;
    const int row = indexOf(*u);
    if (row < 0) return;
    auto& segments = transcripts_[static_cast<std::size_t>(row)].segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].id != *s) continue;
        segments[i].text = text.toStdString();
        if (auto it = segmentModels_.find(*u); it != segmentModels_.end()) it->second->rowChanged(static_cast<int>(i));
        library_.rowChanged(row, {LibraryListModel::FirstSegmentRole, LibraryListModel::WordCountRole});
        searchIndexStale_ = true;
        emit transcriptChanged(id);
        scheduleSave(*u);
        return;
    }
}

void AppModel::setTranscriptLanguage(const QString& id, const QString& localeID) {
    auto u = parseId(id);
    Transcript* t = u ? find(*u) : nullptr;
    if (!t) return;
    t->localeID = localeID.toStdString();
    changed(indexOf(*u), false, nullptr);
    persist(*u);
}

void AppModel::saveNow(const QString& id) {
    auto u = parseId(id);
    if (u && transcript(*u)) persist(*u);
}

bool AppModel::hasTranscript(const QString& id) const { return transcript(parseId(id)) != nullptr; }

QVariantMap AppModel::transcriptInfo(const QString& id) const {
    const Transcript* t = transcript(parseId(id));
    if (!t) return {};
    return {{"id", qs(t->id.text())},
            {"title", qs(t->title)},
            {"meta", qs(DateText::meta(*t))},
            {"source", qs(storedWord(t->source))},
            {"localeID", qs(t->localeID)},
            {"languageName", qs(Locales::displayNameOrID(t->localeID))},
            {"duration", t->duration},
            {"wordCount", static_cast<qulonglong>(t->wordCount())},
            {"segmentCount", static_cast<int>(t->segments.size())},
            {"needsTranscription", t->needsTranscription},
            {"hasAudioFile", t->audioFile.has_value()},
            {"hasSummary", t->summary.has_value()},
            {"summaryOverview", t->summary ? qs(t->summary->overview) : QString()},
            {"summaryKeyPoints", [&] {
                 QStringList l;
                 if (t->summary)
                     for (const auto& k : t->summary->keyPoints) l << qs(k);
                 return l;
             }()},
            {"summaryActionItems", [&] {
                 QStringList l;
                 if (t->summary)
                     for (const auto& k : t->summary->actionItems) l << qs(k);
                 return l;
             }()}};
}

QString AppModel::segmentText(const QString& id, const QString& segmentId) const {
    const Transcript* t = transcript(parseId(id));
    auto s = parseId(segmentId);
    if (!t || !s) return {};
    for (const auto& seg : t->segments)
        if (seg.id == *s) return qs(seg.text);
    return {};
}

QUrl AppModel::audioUrl(const QString& id) const {
    const Transcript* t = transcript(parseId(id));
    if (!t) return {};
    auto audio = store_.audioURL(*t);
    return audio ? QUrl::fromLocalFile(QString::fromStdString(audio->string())) : QUrl();
}

SegmentListModel* AppModel::segmentModel(const QString& id) {
    auto u = parseId(id);
    return u ? segmentModel(*u) : nullptr;
}

SegmentListModel* AppModel::segmentModel(const Uuid& id) {
    if (!transcript(id)) return nullptr;
    auto it = segmentModels_.find(id);
    if (it != segmentModels_.end()) return it->second;
    auto* model = new SegmentListModel(*this, id, this);
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    segmentModels_[id] = model;
    return model;
}

// ---- Search and jumps ----

void AppModel::search(const QString& query) {
    const QString q = query.trimmed();
    if (q.isEmpty()) {
        searchResults_.setHits(q, {});
        return;
    }
    if (searchIndexStale_ || !searchIndex_) {
        // Unchanged transcripts keep their folded texts.
        searchIndex_ = searchIndex_ ? SearchIndex(transcripts_, *searchIndex_) : SearchIndex(transcripts_);
        searchIndexStale_ = false;
    }
    searchResults_.setHits(q, searchIndex_->search(q.toStdString(), 300));
}

void AppModel::requestJump(const QString& transcriptId, const QString& segmentId) {
    auto t = parseId(transcriptId);
    if (!t) return;
    setSelection(t);
    jump_ = Jump{*t, parseId(segmentId), Uuid::generate()};
    emit jumpChanged();
}

// ---- Languages ----

void AppModel::loadLanguages() {
    loadLanguages([this] { emit languagesLoadFinished(); });
}

void AppModel::loadLanguages(std::function<void()> done) {
    auto supported = services_.supportedLanguages;
    runWorker<std::vector<std::string>>(
        [supported](std::stop_token) { return supported ? supported() : std::vector<std::string>{}; },
        [this, done](std::optional<std::vector<std::string>> list, std::exception_ptr) {
            const std::vector<std::string> available = list ? *list : std::vector<std::string>{};
            languages_ = Locales::choices(available, services_.currentLocale());
            emit languagesChanged();
            languagesLoaded_ = true;
            emit languagesLoadedChanged();
            const std::string n = Locales::normalize(languageID_);
            if (std::any_of(languages_.begin(), languages_.end(), [&](const auto& l) { return l.id == n; })) {
                setLanguageID(n);
            } else if (auto m = Locales::bestMatch(services_.preferredLanguages(), available)) {
                setLanguageID(*m);
            } else if (!languages_.empty()) {
                setLanguageID(languages_.front().id);
            } else {
                // Nothing offered (engines not ready): keep the user's stored choice on disk.
                languageID_ = "en-US";
                emit languageIDChanged();
            }
            if (done) done();
        });
}

// ---- Recording ----

std::string AppModel::newTitle(SourceKind kind, Date date) {
    return std::string(kind == SourceKind::meeting ? "Meeting " : "Recording ") + DateText::mediumDateShortTime(date);
}

void AppModel::pausePlayerForRecording() { player_->pause(); }

void AppModel::startRecording(bool meeting) {
    startRecording(meeting, [this](bool ok) { emit recordingStarted(ok); });
}

void AppModel::startRecording(bool meeting, std::function<void(bool)> done) {
    if (recordingID_ || starting_ || stopping_ || cancelling_) {
        if (done) done(false);
        return;
    }
    const Uuid id = Uuid::generate();
    recordingID_ = id;
    starting_ = true;
    pausePlayerForRecording();
    QPointer<AppModel> self(this);
    recorder_->start(store_.folder(id), languageID_, meeting, [self, done](bool ok) {
        if (!self) return;
        self->startEnded(ok);
        if (done) done(ok);
    });
}

void AppModel::startEnded(bool ok) {
    starting_ = false;
    if (!ok) recordingID_.reset();
    // Stops and quits that came while the recorder prepared go ahead now.
    auto waiting = std::move(afterStart_);
    afterStart_.clear();
    for (auto& w : waiting) w();
}

void AppModel::stopRecording() {
    stopRecording([this](std::optional<Uuid> id) { emit recordingStopped(id ? qs(id->text()) : QString()); });
}

void AppModel::stopRecording(std::function<void(std::optional<Uuid>)> done) {
    if (starting_) {
        afterStart_.push_back([this, done] { stopRecording(done); });
        return;
    }
    if (!recordingID_) {
        if (stopping_) {
            afterStop_.push_back(std::move(done));  // the same take: one transcript, no alert
        } else if (cancelling_) {
            afterCancel_.push_back([done] {
                if (done) done(std::nullopt);
            });
        } else if (done) {
            done(std::nullopt);
        }
        return;
    }
    const Uuid id = *recordingID_;
    recordingID_.reset();
    stopping_ = true;
    afterStop_.push_back(std::move(done));
    QPointer<AppModel> self(this);
    recorder_->stop([self, id](std::optional<RecorderResult> result) {
        if (!self) return;
        std::optional<Uuid> made;
        if (!result) {
            self->setAlert(std::string("Nothing was recorded."));
        } else {
            const Date now = Date::now();
            Transcript t;
            t.id = id;
            t.source = result->meeting ? SourceKind::meeting : SourceKind::recording;
            t.title = newTitle(t.source, now);
            t.created = now;
            t.duration = result->duration;
            t.localeID = self->languageID_;
            t.segments = std::move(result->segments);
            t.audioFile = result->audioFile.empty() ? std::nullopt : std::optional<std::string>(result->audioFile);
            t.trackFiles = std::move(result->trackFiles);
            t.trackOffset = result->trackOffset;
            // Without a complete live transcript the text is missing or cut short.
            t.needsTranscription = !result->liveRan || !result->liveComplete;
            self->insert(std::move(t));
            self->setSelection(id);
            made = id;
        }
        self->stopEnded(made);
    });
}

void AppModel::stopEnded(std::optional<Uuid> id) {
    stopping_ = false;
    auto waiting = std::move(afterStop_);
    afterStop_.clear();
    for (auto& w : waiting)
        if (w) w(id);
}

void AppModel::cancelRecording() {
    cancelRecording([this] { emit recordingCancelled(); });
}

void AppModel::cancelRecording(std::function<void()> done) {
    if (starting_) {
        afterStart_.push_back([this, done] { cancelRecording(done); });
        return;
    }
    if (stopping_) {  // the take is being saved already; it is kept
        afterStop_.push_back([done](std::optional<Uuid>) {
            if (done) done();
        });
        return;
    }
    recordingID_.reset();
    cancelling_ = true;
    QPointer<AppModel> self(this);
    recorder_->cancel([self, done] {
        if (!self) return;
        self->cancelling_ = false;
        auto waiting = std::move(self->afterCancel_);
        self->afterCancel_.clear();
        if (done) done();
        for (auto& w : waiting) w();
    });
}

void AppModel::finishRecording(std::function<void()> done) {
    if (starting_) {
        afterStart_.push_back([this, done] { finishRecording(done); });
    } else if (recordingID_ || stopping_) {
        stopRecording([done](std::optional<Uuid>) {
            if (done) done();
        });
    } else if (cancelling_) {
        afterCancel_.push_back(done);
    } else if (done) {
        done();
    }
}

void AppModel::finishRecordingForQuit() {
    finishRecording([this] { emit recordingFinished(); });
}

// ---- Recovery ----

void AppModel::startRecovery(std::vector<fs::path> folders) {
    // What writers killed mid-way left in any folder (a take's own also go with its recovery).
    runWorker<int>([root = store_.root()](std::stop_token stop) { return Recovery::removeDeadPartialsUnder(root, stop); },
                   [](std::optional<int>, std::exception_ptr) {});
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

// ---- Import ----

void AppModel::importFiles(const std::vector<fs::path>& paths) {
    if (paths.empty()) return;
    auto queue = std::make_shared<ImportQueue>();
    queue->paths = paths;
    // Returns at once: the first file starts from the event loop.
    QMetaObject::invokeMethod(this, [this, queue] { importNext(queue); }, Qt::QueuedConnection);
}

void AppModel::importFiles(const QList<QUrl>& urls) {
    std::vector<fs::path> paths;
    for (const QUrl& url : urls)
        if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
    importFiles(paths);
}

void AppModel::importPaths(const QStringList& list) {
    std::vector<fs::path> paths;
    for (const QString& p : list) paths.emplace_back(p.toStdString());
    importFiles(paths);
}

void AppModel::importNext(std::shared_ptr<ImportQueue> queue) {
    if (queue->next >= queue->paths.size()) return;
    const fs::path path = queue->paths[queue->next++];
    importFile(path, [this, queue](std::optional<Uuid> id) {
        const Transcript* t = id ? transcript(*id) : nullptr;
        if (!t || !t->needsTranscription) return importNext(queue);
        transcribe(*id, [this, queue] { importNext(queue); });
    });
}

void AppModel::importFile(const fs::path& path, std::function<void(std::optional<Uuid>)> done) {
    // Only the name is looked at here; the file itself is read on the worker.
    const std::string name = path.filename().string();
    Transcript t;
    t.title = path.stem().string();
    t.created = Date::now();
    t.duration = 0;
    t.localeID = languageID_;
    t.source = SourceKind::imported;
    t.needsTranscription = true;
    t.originalName = name;
    const Uuid id = t.id;
    insert(std::move(t));
    setSelection(id);
    const std::uint64_t generation = nextGeneration_++;
    setJob(id, JobEntry{Job{0, kReadingLine}, generation, false, std::nullopt});

    const fs::path folder = store_.folder(id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        removeJob(id);
        deleteTranscript(id);
        setAlert(name + " could not be imported: " + ec.message());
        if (done) done(std::nullopt);
        return;
    }
    auto importAudio = services_.importAudio;
    auto limit = imports_;
    const fs::path target = folder / "audio.m4a";
    const std::uint64_t handle = runWorker<AudioTools::Imported>(
        [importAudio, limit, path, target](std::stop_token stop) {
            WorkLimit::Place place(*limit, stop);
            return importAudio(path, target, stop);
        },
        [this, id, name, generation, done](std::optional<AudioTools::Imported> result, std::exception_ptr error) {
            if (auto it = importWorkers_.find(id); it != importWorkers_.end()) importWorkers_.erase(it);
            Transcript* t = find(id);
            if (!t) {
                // Deleted meanwhile: nothing to say, and nothing of it may stay on disk.
                removeFolderIfOrphan(id);
                if (done) done(std::nullopt);
                return;
            }
            if (jobIsCurrent(id, generation)) removeJob(id);
            if (result) {
                t->duration = result->duration;
                t->audioFile = result->file.filename().string();
                changed(indexOf(id), false, nullptr);
                persist(id);
                if (done) done(id);
                return;
            }
            if (auto message = describe(error)) {
                deleteTranscript(id);
                setAlert(name + " could not be imported: " + *message);
            }
            if (done) done(std::nullopt);
        });
    importWorkers_[id] = handle;
}

bool AppModel::handleDrop(const QList<QUrl>& urls) {
    bool any = false;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;  // remote items are not fetched
        const QString local = url.toLocalFile();
        if (local.isEmpty()) continue;
        any = true;
        // Each dropped item is a queue of its own, so dropped files are imported side by side.
        importFiles(std::vector<fs::path>{fs::path(local.toStdString())});
    }
    return any;
}

// ---- Transcription ----

void AppModel::transcribe(const QString& id) {
    auto u = parseId(id);
    if (!u) return;
    transcribe(*u, [this, id] { emit transcriptionFinished(id); });
}

void AppModel::transcribe(const Uuid& id, std::function<void()> done) {
    const Transcript* t = transcript(id);
    if (!t || jobEntries_.count(id)) {
        if (done) done();
        return;
    }
    auto audio = store_.audioURL(*t);
    if (!audio) {
        setAlert("The audio of \u201C" + t->title + "\u201D is missing, so it cannot be transcribed.");
        if (done) done();
        return;
    }
    // What the job uses is taken now; later edits do not reach it.
    std::optional<std::pair<fs::path, fs::path>> tracks;
    if (t->trackFiles.size() == 2) {
        auto me = store_.fileInFolder(id, t->trackFiles[0]);
        auto others = store_.fileInFolder(id, t->trackFiles[1]);
        if (me && others) tracks.emplace(*me, *others);
    }
    const std::string localeID = t->localeID;
    const double offset = t->trackOffset;
    const std::uint64_t generation = nextGeneration_++;
    setJob(id, JobEntry{Job{0, kStartingLine}, generation, true, std::nullopt});

    // Engines report from their own threads; each report is one queued call, dropped unless
    // this job is still the current one.
    QPointer<AppModel> self(this);
    ProgressFn report = [self, id, generation](double fraction, const std::string& status) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, generation, fraction, status] {
                if (!self || !self->jobIsCurrent(id, generation)) return;
                auto& entry = self->jobEntries_[id];
                entry.job = Job{fraction, status};
                self->jobRowChanged(id);
            },
            Qt::QueuedConnection);
    };
    auto transcribeFile = services_.transcribeFile;
    auto limit = engineRuns_;
    const fs::path file = *audio;
    const std::uint64_t handle = runWorker<std::vector<Segment>>(
        [transcribeFile, limit, tracks, file, localeID, offset, report](std::stop_token stop) {
            WorkLimit::Place place(*limit, stop);
            if (!tracks) return transcribeFile(file, localeID, std::nullopt, report, stop);
            auto me = transcribeFile(tracks->first, localeID, Speaker::me,
                                     [&](double p, const std::string& s) { report(p * 0.5, s); }, stop);
            auto others = transcribeFile(tracks->second, localeID, Speaker::others,
                                         [&](double p, const std::string& s) { report(0.5 + p * 0.5, s); }, stop);
            return Segmenter::mergeTracks(me, Segmenter::shift(std::move(others), offset));
        },
        [this, id, generation, done](std::optional<std::vector<Segment>> result, std::exception_ptr error) {
            // An old run (the transcript deleted, or a newer job started) ends without a word.
            if (jobIsCurrent(id, generation)) {
                removeJob(id);
                if (result) {
                    if (Transcript* t = find(id)) {
                        t->segments = std::move(*result);
                        t->needsTranscription = false;
                        changed(indexOf(id), true, &t->segments);
                        persist(id);
                    }
                } else if (auto message = describe(error)) {
                    setAlert(*message);
                }
            }
            if (done) done();
        });
    if (auto it = jobEntries_.find(id); it != jobEntries_.end() && it->second.generation == generation)
        it->second.worker = handle;
}

void AppModel::cancelJob(const QString& id) {
    if (auto u = parseId(id)) cancelJob(*u);
}

void AppModel::cancelJob(const Uuid& id) {
    auto it = jobEntries_.find(id);
    if (it != jobEntries_.end() && it->second.worker) cancelWorker(*it->second.worker);
}

bool AppModel::isBusy(const QString& id) const {
    auto u = parseId(id);
    return u && isBusy(*u);
}

bool AppModel::canCancelJob(const QString& id) const {
    auto u = parseId(id);
    return u && canCancelJob(*u);
}

bool AppModel::canCancelJob(const Uuid& id) const {
    auto it = jobEntries_.find(id);
    return it != jobEntries_.end() && it->second.cancellable && it->second.worker.has_value();
}

double AppModel::jobProgress(const QString& id) const {
    auto u = parseId(id);
    auto j = u ? job(*u) : std::nullopt;
    return j ? j->progress : 0.0;
}

QString AppModel::jobStatus(const QString& id) const {
    auto u = parseId(id);
    auto j = u ? job(*u) : std::nullopt;
    return j ? qs(j->status) : QString();
}

// ---- Summaries, export, copying ----

void AppModel::summarize(const QString& id) {
    auto u = parseId(id);
    if (!u) return;
    summarize(*u, [this, id] { emit summaryFinished(id); });
}

bool AppModel::isSummarizing(const QString& id) const {
    auto u = parseId(id);
    return u && summarizing_.count(*u) > 0;
}

void AppModel::summarize(const Uuid& id, std::function<void()> done) {
    const Transcript* t = transcript(id);
    if (!t || summarizing_.count(id)) {
        if (done) done();
        return;
    }
    summarizing_.insert(id);
    emit summarizingChanged();
    library_.rowChanged(indexOf(id), {LibraryListModel::SummarizingRole});
    auto summarizeFn = services_.summarize;
    const Transcript snapshot = *t;
    const std::uint64_t handle = runWorker<Summary>(
        [summarizeFn, snapshot](std::stop_token stop) { return summarizeFn(snapshot, stop); },
        [this, id, done](std::optional<Summary> result, std::exception_ptr error) {
            auto it = summaryWorkers_.find(id);
            // Stopped by a deletion: the deletion has said all there is to say.
            if (it == summaryWorkers_.end()) {
                if (done) done();
                return;
            }
            summaryWorkers_.erase(it);
            summarizing_.erase(id);
            emit summarizingChanged();
            library_.rowChanged(indexOf(id), {LibraryListModel::SummarizingRole});
            if (Transcript* t = find(id)) {
                if (result) {
                    t->summary = std::move(*result);
                    changed(indexOf(id), false, nullptr);
                    persist(id);
                } else if (auto message = describe(error)) {
                    setAlert(*message);
                }
            }
            if (done) done();
        });
    summaryWorkers_[id] = handle;
}

std::optional<std::string> AppModel::exportData(const Uuid& id, ExportFormat format) {
    const Transcript* t = transcript(id);
    if (!t) return std::nullopt;
    try {
        return services_.exportData ? services_.exportData(*t, format) : Exporter::data(*t, format);
    } catch (const std::exception& e) {
        setAlert("The file could not be saved: " + std::string(e.what()));
        return std::nullopt;
    }
}

QByteArray AppModel::exportData(const QString& id, const QString& format) {
    auto u = parseId(id);
    auto f = exportFormatFromText(format.toStdString());
    if (!u || !f) return {};
    auto bytes = exportData(*u, *f);
    return bytes ? QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())) : QByteArray();
}

bool AppModel::exportTo(const QString& id, const QString& format, const QString& path) {
    auto u = parseId(id);
    auto f = exportFormatFromText(format.toStdString());
    if (!u || !f) return false;
    auto bytes = exportData(*u, *f);
    if (!bytes) return false;
    try {
        ExportDocument(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()))).write(path);
        return true;
    } catch (const std::exception& e) {
        setAlert("The file could not be saved: " + std::string(e.what()));
        return false;
    }
}

QString AppModel::exportFileName(const QString& id, const QString& format) const {
    const Transcript* t = transcript(parseId(id));
    auto f = exportFormatFromText(format.toStdString());
    if (!t || !f) return {};
    return qs(Exporter::fileName(*t, *f));
}

void AppModel::copyAll(const QString& id) {
    if (auto u = parseId(id)) copyAll(*u);
}

void AppModel::copyAll(const Uuid& id) {
    auto bytes = exportData(id, ExportFormat::txt);
    if (!bytes) return;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())));
    if (decoder.hasError()) return;
    if (services_.setClipboard) services_.setClipboard(text);
}

}  // namespace quillora
