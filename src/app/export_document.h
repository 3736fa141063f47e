#pragma once
#include <QByteArray>
#include <QList>
#include <QMimeType>
#include <QString>

#include "core/export_format.h"

namespace quillora {

// The content type offered for a format in the save dialog. The three subtitle and Markdown
// formats take the type registered for their extension when it is a kind of plain text, else
// plain text itself.
QMimeType utType(ExportFormat format);

// The bytes of one export file, written exactly as they are.
class ExportDocument {
public:
    QByteArray data;

    ExportDocument() = default;
    explicit ExportDocument(QByteArray bytes) : data(std::move(bytes)) {}

    // The contents of a regular file, or empty bytes when `path` is none. Never fails.
    static ExportDocument read(const QString& path);

    // The file's contents: `data` unchanged.
    QByteArray fileWrapper() const { return data; }
    // Writes `data` to `path`, replacing any file there only once all of it is written.
    // Throws Error with the system's reason ("No such file or directory") when the file cannot
    // be written; the caller says what failed.
    void write(const QString& path) const;

    // Plain text, PDF, RTF.
    static QList<QMimeType> readableContentTypes();
    // utType of every format, in menu order.
    static QList<QMimeType> writableContentTypes();
};

}  // namespace quillora
