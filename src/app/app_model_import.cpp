// AppModel: Import and drop.
#include "app/app_model.h"

#include <system_error>

#include <QFile>
#include <QMimeDatabase>

#include "app/app_model_internal.h"
#include "platform/work_limit.h"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadingLine = "Reading the audio…";

// The file a local URL names, as the system's bytes: an escape that is no UTF-8 (a name made
// on another system) stays the byte it stands for, so the file is opened by its real name.
fs::path localPath(const QUrl& url) {
    if (!url.isLocalFile()) return {};
    QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (!url.host().isEmpty()) bytes.prepend("//" + url.host().toUtf8());
    return fs::path(bytes.toStdString());
}

// A name for the user's eyes: bytes that are no UTF-8 are shown as replacement characters.
std::string displayText(const fs::path& path) { return QString::fromUtf8(path.native()).toStdString(); }

}  // namespace

struct AppModel::ImportQueue {
    std::vector<fs::path> paths;
    std::size_t next = 0;
};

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
        if (url.isLocalFile()) paths.push_back(localPath(url));
    importFiles(paths);
}

void AppModel::importPaths(const QStringList& list) {
    std::vector<fs::path> paths;
    for (const QString& p : list) paths.emplace_back(QFile::encodeName(p).toStdString());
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
    const std::string name = displayText(path.filename());
    Transcript t;
    t.title = displayText(path.stem());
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
        fs::path local = localPath(url);
        if (local.empty()) continue;
        any = true;
        // Each dropped item is a queue of its own, so dropped files are imported side by side.
        importFiles(std::vector<fs::path>{std::move(local)});
    }
    return any;
}

}  // namespace quillora
