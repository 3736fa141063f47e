/*
 * Exports a transcript to a chosen file and shares its text with another program. Exporting
 * renders the bytes first, keeps them in pending_, asks the saver for a place, and writes when its
 * chosen signal reaches save(). Sharing hands plain text to the sharer, which writes a temporary
 * file and offers it to the desktop portal, or to DesktopOpener when the portal cannot be used.
 * Both end asynchronously, so failures come back as an alert on the model. The saver and the
 * sharer can be replaced for the whole process.
 */
#include "app/ui/transcript_actions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QWindow>

#include "app/app_model.h"
#include "app/export_document.h"
#include "app/file_chooser.h"
#include "app/ui/desktop_opener.h"
#include "core/error.h"
#include "core/export_format.h"
#include "core/exporter.h"

namespace quillora::ui {

namespace {

// QPointers, so a replacement that is destroyed reads as null and the built-in saver or sharer
// takes over again.
QPointer<ExportSaver> overrideSaver;
QPointer<TextSharer> overrideSharer;

const Transcript* find(AppModel* model, const QString& id) {
    if (!model) return nullptr;
    return model->transcript(Uuid::parse(id.toStdString()));
}

const QString kExportFolderKey = QStringLiteral("exportFolder");

// Names the organisation and application itself, so the stored folder does not depend on what the
// application object is called.
QSettings settings() { return QSettings(QStringLiteral("Quillora"), QStringLiteral("Quillora")); }

}  // namespace

// ---- Save dialog ----

DialogExportSaver::~DialogExportSaver() { delete dialog_; }

QFileDialog* DialogExportSaver::dialog() const { return dialog_; }

// The remembered folder may have been removed or unmounted since the last export, so it is checked
// before use, as is the documents folder; the home folder is the last resort.
QString DialogExportSaver::startFolder() {
    const QString last = settings().value(kExportFolderKey).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

QString DialogExportSaver::nameFilter(const QString& suffix) {
    // The names of the Export menu.
    static const std::pair<const char*, const char*> names[] = {
        {"txt", "Plain text"}, {"md", "Markdown"},  {"srt", "Subtitles SRT"},
        {"vtt", "Subtitles WebVTT"}, {"rtf", "Rich text"}, {"pdf", "PDF"},
    };
    // The fallback for a suffix missing from the table: "md" gives "Markdown (*.md)", while an
    // unlisted "xyz" would give "XYZ (*.xyz)".
    QString name = suffix.toUpper();
    for (const auto& [ext, text] : names)
        if (suffix == QLatin1String(ext)) name = QString::fromUtf8(text);
    return name + QStringLiteral(" (*.") + suffix + QLatin1Char(')');
}

// Shows one dialog at a time, as an earlier one is deleted first. It returns without waiting; the
// choice arrives later through chosen, and a cancelled dialog emits nothing.
void DialogExportSaver::open(const QString& defaultName, const QString& mimeType, const QString& suffix,
                             QWindow* parent) {
    Q_UNUSED(mimeType)  // the dialog offers the format by its name; the suffix says the same
    delete dialog_;
    dialog_ = new QFileDialog(nullptr, QStringLiteral("Export"), startFolder());
    dialog_->setAcceptMode(QFileDialog::AcceptSave);
    dialog_->setFileMode(QFileDialog::AnyFile);
    dialog_->setNameFilters({nameFilter(suffix)});
    // Added by the dialog when the user types a name without a suffix.
    dialog_->setDefaultSuffix(suffix);
    dialog_->selectFile(defaultName + "." + suffix);
    prepareFileDialog(dialog_, parent);
    connect(dialog_, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (path.isEmpty()) return;
        // Remembered only once a file is accepted, so browsing and cancelling leave the old folder
        // in place.
        settings().setValue(kExportFolderKey, QFileInfo(path).absolutePath());
        emit chosen(path);
    });
    dialog_->open();
}

// ---- Share ----

std::filesystem::path PortalTextSharer::writeShareFile(const QString& fileName, const QString& text) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : QDir::tempPath().toStdString();
    // mkdtemp replaces the six X's in place, so the string must be writable and afterwards names
    // the new folder.
    std::string pattern = base + "/quillora-share-XXXXXX";
    // mkdtemp makes the folder with mode 0700.
    if (!mkdtemp(pattern.data())) throw Error("The text could not be shared: " + std::string(std::strerror(errno)));
    // A new folder for each share lets the file keep its plain name, even when two transcripts
    // have the same title.
    std::filesystem::path file = std::filesystem::path(pattern) / fileName.toStdString();
    const QByteArray bytes = text.toUtf8();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
    // Closed before the check because buffered bytes may be written only now; a full disk would
    // otherwise go unnoticed.
    out.close();
    if (!out) throw Error("The text could not be shared: the file could not be written.");
    return file;
}

QString PortalTextSharer::notOpenedText(const QString& fileName) {
    return QStringLiteral("The text could not be shared: no program could be opened for “%1”.").arg(fileName);
}

// The answer can come after this sharer is gone, so the callback holds a QPointer and then says
// nothing.
void PortalTextSharer::openWithDesktop(const QUrl& file, const QString& fileName) {
    DesktopOpener::open(file, [self = QPointer<PortalTextSharer>(this), fileName](bool opened) {
        if (!opened && self) emit self->failed(notOpenedText(fileName));
    });
}

// Writes the file, then asks the portal to open it. Without a session bus or a readable
// descriptor, or when the portal call fails, the file goes to the desktop's opener instead. Only a
// failed write, or an opener that took nothing, ends in failed().
void PortalTextSharer::share(const QString& fileName, const QString& text) {
    std::filesystem::path file;
    try {
        file = writeShareFile(fileName, text);
    } catch (const std::exception& e) {
        emit failed(QString::fromUtf8(e.what()));
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (!bus.isConnected() || fd < 0) {
        // The descriptor may be open although the bus is missing, and no other path would close it
        // here.
        if (fd >= 0) ::close(fd);
        openWithDesktop(url, fileName);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.OpenURI", "OpenFile");
    // Asks the portal to let the user pick the program even when a default one is set.
    QVariantMap options{{"ask", true}};
    call << QString() << QVariant::fromValue(QDBusUnixFileDescriptor(fd)) << options;
    ::close(fd);  // the descriptor object holds its own copy
    // The call is asynchronous, so a slow portal does not block the window; after 5000 ms without
    // a reply it counts as an error and the fallback runs.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, url, fileName](QDBusPendingCallWatcher* w) {
        // Deletion waits for the event loop, so the watcher is still valid for the check below.
        w->deleteLater();
        if (w->isError()) openWithDesktop(url, fileName);
    });
}

// ---- The view's helper ----

ExportSaver* TranscriptActions::saver() {
    if (overrideSaver) return overrideSaver;
    if (!ownSaver_) ownSaver_ = new DialogExportSaver(this);
    return ownSaver_;
}

TextSharer* TranscriptActions::sharer() {
    // The built-in sharer is made on first need and owned by this object; the replacement is
    // looked up on each call, so it can change between two shares.
    if (overrideSharer) return overrideSharer;
    if (!ownSharer_) ownSharer_ = new PortalTextSharer(this);
    return ownSharer_;
}

void TranscriptActions::setSaver(ExportSaver* saver) { overrideSaver = saver; }
void TranscriptActions::setSharer(TextSharer* sharer) { overrideSharer = sharer; }

// Returns false, with no dialog, for a missing model, an unreadable id, an unknown format or an
// export without data. True means only that the saver was asked, not that a file was written.
bool TranscriptActions::exportAs(AppModel* model, const QString& id, const QString& format, QWindow* parent) {
    auto u = Uuid::parse(id.toStdString());
    auto f = exportFormatFromText(format.toStdString());
    if (!model || !u || !f) return false;
    const QString name = exportBaseName(model, id, format);
    std::optional<std::string> bytes = model->exportData(*u, *f);
    if (!bytes) return false;
    // Set before the saver is opened, so one that answers at once already finds its job. The bytes
    // are copied now: edits made while the dialog is open do not reach the file.
    pending_ = Pending{model, QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()))};
    ExportSaver* s = saver();
    // Connected once per saver: connecting on every export would call save() several times for one
    // answer. A replaced saver is disconnected so that it can no longer trigger a write.
    if (connectedSaver_ != s) {
        if (connectedSaver_) disconnect(connectedSaver_, nullptr, this, nullptr);
        connect(s, &ExportSaver::chosen, this, &TranscriptActions::save);
        connectedSaver_ = s;
    }
    s->open(name, mimeType(format), format, parent);
    return true;
}

void TranscriptActions::save(const QString& path) {
    // One place per click: a second answer of the same dialog writes nothing.
    if (!pending_) return;
    Pending job = std::move(*pending_);
    // Moving the content out leaves the optional engaged, so it needs the reset; doing this before
    // the write also covers a write that throws.
    pending_.reset();
    try {
        ExportDocument(job.bytes).write(path);
    } catch (const std::exception& e) {
        if (job.model) job.model->setAlert("The file could not be saved: " + std::string(e.what()));
    }
}

void TranscriptActions::share(AppModel* model, const QString& id) {
    const Transcript* t = find(model, id);
    if (!t) return;
    TextSharer* s = sharer();
    // Set before the share starts, because a failed write emits failed() from inside share(). The
    // connected lambda reads this member when it runs, so one connection serves whichever model
    // shared last.
    sharingModel_ = model;
    if (connectedSharer_ != s) {
        if (connectedSharer_) disconnect(connectedSharer_, nullptr, this, nullptr);
        connect(s, &TextSharer::failed, this, [this](const QString& message) {
            if (sharingModel_) sharingModel_->setAlert(message.toStdString());
        });
        connectedSharer_ = s;
    }
    s->share(exportBaseName(model, id, QStringLiteral("txt")) + QStringLiteral(".txt"), shareText(model, id));
}

QString TranscriptActions::shareText(AppModel* model, const QString& id) {
    const Transcript* t = find(model, id);
    return t ? QString::fromStdString(Exporter::plainText(*t, true)) : QString();
}

// Gives the export file name without its suffix, since the saver and share() add their own. Empty
// when the transcript or the format is not found.
QString TranscriptActions::exportBaseName(AppModel* model, const QString& id, const QString& format) {
    const Transcript* t = find(model, id);
    auto f = exportFormatFromText(format.toStdString());
    if (!t || !f) return {};
    const std::string name = Exporter::fileName(*t, *f);
    // The format's text plus its dot: for "txt" 4 characters go, so "Notes.txt" becomes "Notes". A
    // name no longer than that gives an empty base.
    const std::size_t cut = rawValue(*f).size() + 1;
    QString base = QString::fromStdString(name.size() > cut ? name.substr(0, name.size() - cut) : std::string());
    // The safe name is the title with its unsafe characters made spaces, cut to a length limit.
    // When that limit fell inside a word, the name ends at the last whole word instead.
    QString title = QString::fromStdString(t->title);
    for (QChar& c : title)
        if (QStringLiteral("/\\:?%*|\"<>").contains(c) || c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    title = title.trimmed();
    while (title.startsWith(QLatin1Char('.'))) title.remove(0, 1);
    // A cut inside a word shows when the title goes on past the base with a non-space. With
    // "Weekly planning" cut to "Weekly plan" the next character is "n", so the base becomes
    // "Weekly"; a single long word has no space to fall back to and stays cut.
    if (title.size() > base.size() && title.startsWith(base) && !title.at(base.size()).isSpace()) {
        const qsizetype space = base.lastIndexOf(QLatin1Char(' '));
        if (space > 0) base = base.left(space).trimmed();
    }
    return base;
}

QString TranscriptActions::mimeType(const QString& format) {
    auto f = exportFormatFromText(format.toStdString());
    return f ? utType(*f).name() : QString();
}

}  // namespace quillora::ui
