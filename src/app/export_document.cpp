/*
 * Maps export formats to MIME types and moves an export's raw bytes to and from disk. The type
 * lists rest on utType and the lookups below; read and write handle bytes alone and never check
 * them against a type.
 */
#include "app/export_document.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>

#include "core/error.h"

namespace quillora {

namespace {

QMimeType named(const char* name) { return QMimeDatabase().mimeTypeForName(QString::fromLatin1(name)); }

// Looks up a made-up name such as "export.srt" and takes the first match that is text/plain or
// inherits it, so a non-text type claiming the same extension is passed over.
QMimeType textTypeFor(const char* extension) {
    QMimeDatabase db;
    const QString plain = QStringLiteral("text/plain");
    for (const QMimeType& type : db.mimeTypesForFileName(QStringLiteral("export.") + QString::fromLatin1(extension)))
        if (type.isValid() && (type.name() == plain || type.inherits(plain))) return type;
    return db.mimeTypeForName(plain);
}

}  // namespace

QMimeType utType(ExportFormat format) {
    switch (format) {
        case ExportFormat::txt: return named("text/plain");
        case ExportFormat::md: return textTypeFor("md");
        case ExportFormat::srt: return textTypeFor("srt");
        case ExportFormat::vtt: return textTypeFor("vtt");
        case ExportFormat::rtf: return named("application/rtf");
        case ExportFormat::pdf: return named("application/pdf");
    }
    return named("text/plain");
}

ExportDocument ExportDocument::read(const QString& path) {
    QFileInfo info(path);
    // A folder or missing path gives the same empty document as an empty file; callers cannot tell
    // them apart.
    if (!info.isFile()) return ExportDocument();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return ExportDocument();
    return ExportDocument(file.readAll());
}

void ExportDocument::write(const QString& path) const {
    QSaveFile file(path);
    // The chain stops at the first failure, so errorString() describes that step. Without a
    // commit, QSaveFile discards its temporary file and leaves the old one untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw Error(file.errorString().toStdString());
}

QList<QMimeType> ExportDocument::readableContentTypes() {
    return {named("text/plain"), named("application/pdf"), named("application/rtf")};
}

QList<QMimeType> ExportDocument::writableContentTypes() {
    QList<QMimeType> types;
    for (ExportFormat format : kAllExportFormats) types.append(utType(format));
    return types;
}

}  // namespace quillora
