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
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QPointer>

#include "app/app_model.h"
#include "app/export_document.h"
#include "core/error.h"
#include "core/export_format.h"
#include "core/exporter.h"

namespace quillora::ui {

namespace {

QPointer<ExportSaver> overrideSaver;
QPointer<TextSharer> overrideSharer;

const Transcript* find(AppModel* model, const QString& id) {
    if (!model) return nullptr;
    return model->transcript(Uuid::parse(id.toStdString()));
}

}  // namespace

// ---- Save dialog ----

DialogExportSaver::~DialogExportSaver() { delete dialog_; }

void DialogExportSaver::open(const QString& defaultName, const QString& mimeType, const QString& suffix) {
    delete dialog_;
    dialog_ = new QFileDialog(nullptr, QString(), QDir::homePath());
    dialog_->setAcceptMode(QFileDialog::AcceptSave);
    dialog_->setFileMode(QFileDialog::AnyFile);
    dialog_->setMimeTypeFilters({mimeType});
    dialog_->setDefaultSuffix(suffix);
    dialog_->selectFile(defaultName + "." + suffix);
    connect(dialog_, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (!path.isEmpty()) emit chosen(path);
    });
    dialog_->open();
}

// ---- Share ----

std::filesystem::path PortalTextSharer::writeShareFile(const QString& fileName, const QString& text) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : QDir::tempPath().toStdString();
    std::string pattern = base + "/quillora-share-XXXXXX";
    // mkdtemp makes the folder with mode 0700.
    if (!mkdtemp(pattern.data())) throw Error("The text could not be shared: " + std::string(std::strerror(errno)));
    std::filesystem::path file = std::filesystem::path(pattern) / fileName.toStdString();
    const QByteArray bytes = text.toUtf8();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
    out.close();
    if (!out) throw Error("The text could not be shared: the file could not be written.");
    return file;
}

void PortalTextSharer::openWithDesktop(const QUrl& file) { QDesktopServices::openUrl(file); }

void PortalTextSharer::share(const QString& fileName, const QString& text) {
    std::filesystem::path file;
    try {
        file = writeShareFile(fileName, text);
    } catch (const std::exception&) {
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (!bus.isConnected() || fd < 0) {
        if (fd >= 0) ::close(fd);
        openWithDesktop(url);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.OpenURI", "OpenFile");
    QVariantMap options{{"ask", true}};
    call << QString() << QVariant::fromValue(QDBusUnixFileDescriptor(fd)) << options;
    ::close(fd);  // the descriptor object holds its own copy
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [url](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) openWithDesktop(url);
    });
}

// ---- The view's helper ----

ExportSaver* TranscriptActions::saver() {
    if (overrideSaver) return overrideSaver;
    if (!ownSaver_) ownSaver_ = new DialogExportSaver(this);
    return ownSaver_;
}

TextSharer* TranscriptActions::sharer() {
    if (overrideSharer) return overrideSharer;
    if (!ownSharer_) ownSharer_ = new PortalTextSharer(this);
    return ownSharer_;
}

void TranscriptActions::setSaver(ExportSaver* saver) { overrideSaver = saver; }
void TranscriptActions::setSharer(TextSharer* sharer) { overrideSharer = sharer; }

QString TranscriptActions::shareText(AppModel* model, const QString& id) {
    const Transcript* t = find(model, id);
    return t ? QString::fromStdString(Exporter::plainText(*t, true)) : QString();
}

QString TranscriptActions::exportBaseName(AppModel* model, const QString& id, const QString& format) {
    const Transcript* t = find(model, id);
    auto f = exportFormatFromText(format.toStdString());
    if (!t || !f) return {};
    const std::string name = Exporter::fileName(*t, *f);
    const std::size_t cut = rawValue(*f).size() + 1;
    return QString::fromStdString(name.size() > cut ? name.substr(0, name.size() - cut) : std::string());
}

bool TranscriptActions::canExport(AppModel* model, const QString& id, const QString& format) {
    auto u = Uuid::parse(id.toStdString());
    auto f = exportFormatFromText(format.toStdString());
    return model && u && f && model->exportData(*u, *f).has_value();
}

QString TranscriptActions::mimeType(const QString& format) {
    auto f = exportFormatFromText(format.toStdString());
    return f ? utType(*f).name() : QString();
}

}  // namespace quillora::ui
