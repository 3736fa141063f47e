#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include "app/app_services.h"
#include "app/library_list_model.h"
#include "app/search_results_model.h"
#include "app/segment_list_model.h"
#include "core/export_format.h"
#include "core/library_store.h"
#include "core/locales.h"
#include "core/search_index.h"
#include "core/transcript.h"
#include "engine/qt/player.h"
#include "engine/qt/recorder_control.h"

namespace quillora {

class WorkLimit;

// The one application model: owns the library store, the recorder and the player, holds the
// library in memory and carries out every operation. Main thread only. Every published
// property notifies on every assignment, also of an equal value. Ids cross to QML as the
// canonical upper-case UUID text; "" stands for none. No operation throws: failures end in
// `alert`.
class AppModel : public QObject {
    Q_OBJECT
    // The transcript shown in the detail column ("" for none); bound to the list's selection.
    Q_PROPERTY(QString selection READ selectionText WRITE setSelectionText NOTIFY selectionChanged)
    // Notifies whenever any job starts, moves or ends; read a job with isBusy/jobProgress/jobStatus.
    Q_PROPERTY(int jobCount READ jobCount NOTIFY jobsChanged)
    // Ids whose summary is being made; also isSummarizing(id).
    Q_PROPERTY(QStringList summarizing READ summarizingList NOTIFY summarizingChanged)
    // The offered languages, sorted by name: a list of {id, name} maps. Empty until loaded.
    Q_PROPERTY(QVariantList languages READ languagesList NOTIFY languagesChanged)
    Q_PROPERTY(bool languagesLoaded READ languagesLoaded NOTIFY languagesLoadedChanged)
    // The speech language for new recordings and imports; every assignment is stored.
    Q_PROPERTY(QString languageID READ languageIDText WRITE setLanguageIDText NOTIFY languageIDChanged)
    // The one message for the user; "" when none. The window clears it when dismissed.
    Q_PROPERTY(QString alert READ alertText WRITE setAlertText NOTIFY alertChanged)
    Q_PROPERTY(bool showRecorder READ showRecorder WRITE setShowRecorder NOTIFY showRecorderChanged)
    Q_PROPERTY(bool recordMeeting READ recordMeeting WRITE setRecordMeeting NOTIFY recordMeetingChanged)
    Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY showSettingsChanged)
    Q_PROPERTY(bool showImporter READ showImporter WRITE setShowImporter NOTIFY showImporterChanged)
    // The last request to show a transcript and highlight a segment: {transcript, segment, nonce}
    // ("segment" is "" for none); an empty map when none. Each request has a new nonce.
    Q_PROPERTY(QVariantMap jump READ jumpMap NOTIFY jumpChanged)
    Q_PROPERTY(quillora::RecorderControl* recorder READ recorder CONSTANT)
    Q_PROPERTY(quillora::Player* player READ player CONSTANT)
    // The library, one row per transcript (see LibraryListModel for the roles).
    Q_PROPERTY(quillora::LibraryListModel* library READ library CONSTANT)
    // The hits of the last search().
    Q_PROPERTY(quillora::SearchResultsModel* searchResults READ searchResults CONSTANT)
    // Content types offered by the file importer and accepted by a drop, as MIME type names.
    Q_PROPERTY(QStringList importTypes READ importTypesList CONSTANT)
    // Name filters for the file dialog, in the same spirit ("Audio and video (*.m4a …)").
    Q_PROPERTY(QStringList importNameFilters READ importNameFilters CONSTANT)
    Q_PROPERTY(QString libraryRoot READ libraryRootText CONSTANT)

public:
    struct Job {
        double progress = 0;
        std::string status;
        bool operator==(const Job& o) const { return progress == o.progress && status == o.status; }
    };
    struct Jump {
        Uuid transcript;
        std::optional<Uuid> segment;
        Uuid nonce;
        // The transcript view has carried it out: showing the transcript again does not repeat it.
        bool handled = false;
        bool operator==(const Jump&) const = default;
    };

    explicit AppModel(AppServices services = AppServices::defaults(), QObject* parent = nullptr);
    // Cancels every worker and joins it before the model goes.
    ~AppModel() override;

    // The instance main made (registered with setShared); none before and after.
    static AppModel* shared();
    static void setShared(AppModel* model);

    // ---- State ----
    const std::vector<Transcript>& transcripts() const { return transcripts_; }
    // The transcript with that id; none for none or an unknown id. Valid until the next change.
    const Transcript* transcript(const std::optional<Uuid>& id) const;
    const std::optional<Uuid>& selection() const { return selection_; }
    void setSelection(const std::optional<Uuid>& id);
    // The job shown for a transcript, none when none.
    std::optional<Job> job(const Uuid& id) const;
    const std::set<Uuid>& summarizingSet() const { return summarizing_; }
    const std::vector<LanguageChoice>& languages() const { return languages_; }
    bool languagesLoaded() const { return languagesLoaded_; }
    const std::string& languageID() const { return languageID_; }
    void setLanguageID(const std::string& id);
    const std::optional<std::string>& alert() const { return alert_; }
    void setAlert(std::optional<std::string> text);
    const std::optional<Jump>& jumpRequest() const { return jump_; }
    bool showRecorder() const { return showRecorder_; }
    void setShowRecorder(bool on);
    bool recordMeeting() const { return recordMeeting_; }
    void setRecordMeeting(bool on);
    bool showSettings() const { return showSettings_; }
    void setShowSettings(bool on);
    bool showImporter() const { return showImporter_; }
    void setShowImporter(bool on);
    const LibraryStore& store() const { return store_; }
    RecorderControl* recorder() const { return recorder_.get(); }
    Player* player() const { return player_; }
    LibraryListModel* library() { return &library_; }
    SearchResultsModel* searchResults() { return &searchResults_; }
    // MIME type names, in the order the importer offers them.
    static QStringList importTypesList();
    static QStringList importNameFilters();
    // Whether a file of this name is one the importer offers (by its name only; never opened).
    static bool isImportType(const QString& fileName);

    // ---- Saving and deletion ----
    // Replaces the transcript of the same id and saves it now or 0.6 s after the last change;
    // nothing for an id not in the library.
    void update(Transcript transcript, bool saveNow);
    // Writes every pending save now; true when every one succeeded (a failed one stays pending).
    Q_INVOKABLE bool flushSaves();
    // Stops all work on the transcript (job, import, summary), removes its folder and takes it
    // out of the library; a failed removal keeps it and its pending edits.
    void deleteTranscript(const Uuid& id);
    Q_INVOKABLE void deleteTranscript(const QString& id);

    // Edit helpers for the views (each a no-op when the transcript or segment is gone).
    // Title and segment text: saved 0.6 s after the last change.
    Q_INVOKABLE void setTitle(const QString& id, const QString& title);
    Q_INVOKABLE void setSegmentText(const QString& id, const QString& segmentId, const QString& text);
    // Speech language of one transcript: saved at once.
    Q_INVOKABLE void setTranscriptLanguage(const QString& id, const QString& localeID);
    // "Done" of edit mode: the current version saved at once, its waiting save dropped.
    Q_INVOKABLE void saveNow(const QString& id);
    // Reads for the transcript view; neutral values when the transcript is gone.
    Q_INVOKABLE bool hasTranscript(const QString& id) const;
    Q_INVOKABLE QVariantMap transcriptInfo(const QString& id) const;  // title, meta, source, localeID,
                                                                       // languageName, wordCount, …
    Q_INVOKABLE QString segmentText(const QString& id, const QString& segmentId) const;
    // The playable audio of a transcript ("" when none or missing).
    Q_INVOKABLE QUrl audioUrl(const QString& id) const;
    // The segments of one transcript as a row-level model, owned by this model (one per id).
    Q_INVOKABLE quillora::SegmentListModel* segmentModel(const QString& id);
    SegmentListModel* segmentModel(const Uuid& id);

    // ---- Search and jumps ----
    // Fills searchResults with the hits of the trimmed query (at most 300); the index is brought
    // up to date first (what the background build has not reached yet, and what changed).
    Q_INVOKABLE void search(const QString& query);
    // Asks the transcript view to show a transcript (and a segment, "" for none); sets selection.
    Q_INVOKABLE void requestJump(const QString& transcriptId, const QString& segmentId);
    // For the view of a transcript: the segment id text of the jump waiting for it ("" for a
    // title hit), marked as carried out; undefined when no jump waits for it.
    Q_INVOKABLE QVariant takeJump(const QString& transcriptId);

    // ---- Languages ----
    // Fills `languages` from the engines on a worker and brings languageID into line.
    Q_INVOKABLE void loadLanguages();
    void loadLanguages(std::function<void()> done);

    // ---- Recording ----
    // Starts a recording unless one is under way. Emits recordingStarted(ok) at the end.
    Q_INVOKABLE void startRecording(bool meeting);
    void startRecording(bool meeting, std::function<void(bool started)> done);
    // Finishes the recording under way into a selected library transcript. Emits
    // recordingStopped(id or "") at the end. A stop while a stop is under way waits for it; a
    // stop while preparing waits for the start's outcome.
    Q_INVOKABLE void stopRecording();
    void stopRecording(std::function<void(std::optional<Uuid>)> done);
    // Throws the recording away. Emits recordingCancelled() at the end.
    Q_INVOKABLE void cancelRecording();
    void cancelRecording(std::function<void()> done);
    // For quitting: whatever the recorder is doing (preparing, recording, paused, saving), the
    // recording ends up stored, then `done` runs; at once when nothing is being recorded.
    void finishRecording(std::function<void()> done);
    Q_INVOKABLE void finishRecordingForQuit();  // emits recordingFinished()
    // "Meeting " or "Recording " + the medium date and short time of `date`.
    static std::string newTitle(SourceKind kind, Date date);

    // ---- Import ----
    // Imports the files one after another, each transcribed before the next. Returns at once.
    // Paths are the system's bytes, used as given (make them absolute first); names that are no
    // UTF-8 are shown with replacement characters. The model never opens them itself.
    void importFiles(const std::vector<std::filesystem::path>& paths);
    Q_INVOKABLE void importFiles(const QList<QUrl>& urls);
    Q_INVOKABLE void importPaths(const QStringList& paths);
    // One file: done(id) after the import, none when it failed or the transcript was deleted.
    void importFile(const std::filesystem::path& path, std::function<void(std::optional<Uuid>)> done);
    // Each local file URL gets an importFiles call of its own; other URLs are skipped. True when
    // at least one was usable.
    Q_INVOKABLE bool handleDrop(const QList<QUrl>& urls);

    // ---- Transcription ----
    // Runs one transcription job; done() when it ended (at once when none was started).
    void transcribe(const Uuid& id, std::function<void()> done = {});
    Q_INVOKABLE void transcribe(const QString& id);
    Q_INVOKABLE void cancelJob(const QString& id);
    void cancelJob(const Uuid& id);
    // An import or a transcription runs for it.
    Q_INVOKABLE bool isBusy(const QString& id) const;
    bool isBusy(const Uuid& id) const { return jobEntries_.count(id) > 0; }
    // Only a transcription's job can be cancelled.
    Q_INVOKABLE bool canCancelJob(const QString& id) const;
    bool canCancelJob(const Uuid& id) const;
    Q_INVOKABLE double jobProgress(const QString& id) const;
    Q_INVOKABLE QString jobStatus(const QString& id) const;

    // ---- Summaries, export, copying ----
    void summarize(const Uuid& id, std::function<void()> done = {});
    Q_INVOKABLE void summarize(const QString& id);
    Q_INVOKABLE bool isSummarizing(const QString& id) const;
    // The bytes of the transcript in a format; none for an unknown id, and none with the alert
    // "The file could not be saved: …" when a PDF cannot be made.
    std::optional<std::string> exportData(const Uuid& id, ExportFormat format);
    Q_INVOKABLE QByteArray exportData(const QString& id, const QString& format);
    // Writes the export to a file; false (with that alert) when it cannot be made or written.
    Q_INVOKABLE bool exportTo(const QString& id, const QString& format, const QString& path);
    // The name offered in the save dialog, such as "Weekly call.txt".
    Q_INVOKABLE QString exportFileName(const QString& id, const QString& format) const;
    // The plain text with time stamps on the clipboard.
    Q_INVOKABLE void copyAll(const QString& id);
    void copyAll(const Uuid& id);

    // ---- Workers (tests, shutdown) ----
    // Worker tasks still running or waiting to be joined.
    std::size_t runningWorkers() const { return workers_.size(); }

signals:
    void selectionChanged();
    void jobsChanged();
    void summarizingChanged();
    void languagesChanged();
    void languagesLoadedChanged();
    void languageIDChanged();
    void alertChanged();
    void showRecorderChanged();
    void recordMeetingChanged();
    void showSettingsChanged();
    void showImporterChanged();
    void jumpChanged();
    // Any transcript changed (the views re-read what they show of it).
    void transcriptChanged(const QString& id);
    void transcriptsChanged();
    // Completion of the QML-callable operations.
    void recordingStarted(bool ok);
    void recordingStopped(const QString& id);
    void recordingCancelled();
    void recordingFinished();
    void languagesLoadFinished();
    void transcriptionFinished(const QString& id);
    void summaryFinished(const QString& id);

private:
    struct Worker;
    struct ImportQueue;
    struct RecoveryRun;
    struct JobEntry {
        Job job;
        std::uint64_t generation = 0;
        bool cancellable = false;            // a transcription's job
        std::optional<std::uint64_t> worker;  // its running task
    };

    // Worker tasks: `work` runs on a thread of its own with a stop token; `finish` runs on the
    // main thread with the result or the error (Cancelled included), unless the model is gone.
    template <class T>
    std::uint64_t runWorker(std::function<T(std::stop_token)> work,
                            std::function<void(std::optional<T>, std::exception_ptr)> finish);
    void cancelWorker(std::uint64_t handle);
    void workerEnded(std::uint64_t handle);
    // Error sentence for the alert; none for a cancellation.
    static std::optional<std::string> describe(std::exception_ptr error);

    int indexOf(const Uuid& id) const;
    Transcript* find(const Uuid& id);
    void changed(int row, bool segmentsReplaced, const std::vector<Segment>* segmentsBefore);
    void scheduleSave(const Uuid& id);
    void persist(const Uuid& id);
    bool saveOne(const Transcript& t);
    void insert(Transcript t);
    void removeJob(const Uuid& id);
    void setJob(const Uuid& id, JobEntry entry);
    void jobRowChanged(const Uuid& id);
    std::optional<std::uint64_t> jobGeneration(const Uuid& id) const;
    bool jobIsCurrent(const Uuid& id, std::uint64_t generation) const;
    void removeFolderIfOrphan(const Uuid& id);
    void pausePlayerForRecording();
    void scheduleSearchIndexStep();
    void searchIndexStep();

    // The sweep of what dead writers left needs nothing of the library: its worker is made before
    // the library is taken and sweeps once the returned call says the take is over.
    std::function<void()> prepareSweep();
    void startRecovery(std::vector<std::filesystem::path> folders);
    void recoverNext(std::shared_ptr<RecoveryRun> run);
    void importNext(std::shared_ptr<ImportQueue> queue);
    void doStop(std::function<void(std::optional<Uuid>)> done);
    void stopEnded(std::optional<Uuid> id);
    void startEnded(bool ok);

    QString selectionText() const;
    void setSelectionText(const QString& id);
    int jobCount() const { return static_cast<int>(jobEntries_.size()); }
    QStringList summarizingList() const;
    QVariantList languagesList() const;
    QString languageIDText() const { return QString::fromStdString(languageID_); }
    void setLanguageIDText(const QString& id) { setLanguageID(id.toStdString()); }
    QString alertText() const { return alert_ ? QString::fromStdString(*alert_) : QString(); }
    void setAlertText(const QString& text);
    QVariantMap jumpMap() const;
    QString libraryRootText() const;
    static std::optional<Uuid> parseId(const QString& id);

    friend class LibraryListModel;
    friend class SegmentListModel;

    AppServices services_;
    // Published state.
    std::vector<Transcript> transcripts_;
    std::optional<Uuid> selection_;
    std::set<Uuid> summarizing_;
    std::vector<LanguageChoice> languages_;
    bool languagesLoaded_ = false;
    std::string languageID_;
    std::optional<std::string> alert_;
    bool showRecorder_ = false;
    bool recordMeeting_ = false;
    bool showSettings_ = false;
    bool showImporter_ = false;
    std::optional<Jump> jump_;
    // Owned objects.
    std::unique_ptr<RecorderControl> recorder_;
    Player* player_ = nullptr;
    LibraryStore store_;
    LibraryListModel library_;
    SearchResultsModel searchResults_;
    std::unordered_map<Uuid, SegmentListModel*> segmentModels_;
    // Private state.
    std::map<Uuid, JobEntry> jobEntries_;
    struct SummaryRun {
        std::uint64_t generation = 0;
        std::uint64_t worker = 0;
    };
    std::map<Uuid, SummaryRun> summaryRuns_;
    std::map<Uuid, std::uint64_t> importWorkers_;
    std::map<Uuid, std::optional<Scheduler::Handle>> pendingSaves_;  // nullopt: a failed save, no timer
    std::optional<Uuid> recordingID_;
    bool starting_ = false;
    std::vector<std::function<void()>> afterStart_;
    bool stopping_ = false;
    std::vector<std::function<void(std::optional<Uuid>)>> afterStop_;
    bool cancelling_ = false;
    std::vector<std::function<void()>> afterCancel_;
    std::uint64_t nextGeneration_ = 1;
    std::uint64_t nextWorker_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Worker>> workers_;
    std::shared_ptr<WorkLimit> engineRuns_;
    std::shared_ptr<WorkLimit> imports_;
    // Search: built in steps once the library is loaded, then kept current by the ids that
    // changed since (folded again at the next search).
    SearchIndex searchIndex_;
    bool searchIndexWhole_ = false;  // covers the whole library but for searchChanged_
    std::optional<Scheduler::Handle> searchIndexStep_;  // the next step of the build
    std::unordered_set<Uuid> searchChanged_;
};

}  // namespace quillora
