/*
 * Checks which MIME type stands for each export format, and that ExportDocument moves bytes
 * between memory and a file unchanged. The two directions treat trouble differently: a write into
 * a missing folder throws Error, while a read of a folder or a missing file gives empty bytes.
 * Each test that touches files works in a temporary folder of its own.
 */
#include "app/export_document.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/error.h"

namespace quillora {
namespace {

QStringList names(const QList<QMimeType>& types) {
    QStringList out;
    for (const auto& t : types) out.append(t.name());
    return out;
}

TEST(ExportDocument, ContentTypes) {
    const std::pair<ExportFormat, const char*> cases[] = {
        {ExportFormat::txt, "text/plain"},      {ExportFormat::md, "text/markdown"},
        {ExportFormat::srt, "application/x-subrip"}, {ExportFormat::vtt, "text/vtt"},
        {ExportFormat::rtf, "application/rtf"}, {ExportFormat::pdf, "application/pdf"},
    };
    for (const auto& [format, name] : cases) {
        QMimeType type = utType(format);
        EXPECT_TRUE(type.isValid()) << name;
        EXPECT_EQ(type.name().toStdString(), name);
    }
    for (ExportFormat format : {ExportFormat::md, ExportFormat::srt, ExportFormat::vtt})
        EXPECT_TRUE(utType(format).inherits(QStringLiteral("text/plain"))) << rawValue(format);
    EXPECT_EQ(names(ExportDocument::writableContentTypes()),
              (QStringList{"text/plain", "text/markdown", "application/x-subrip", "text/vtt", "application/rtf",
                           "application/pdf"}));
    EXPECT_EQ(names(ExportDocument::readableContentTypes()),
              (QStringList{"text/plain", "application/pdf", "application/rtf"}));
}

TEST(ExportDocument, WritesBytesUnchanged) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The length is given because the text holds a NUL, where a count by the constructor would
    // stop: 3 bytes of byte order mark, 15 of text, CR, LF and the NUL make 21.
    const QByteArray cases[] = {QByteArray(), QByteArray("\xEF\xBB\xBFnot a bom strip\r\n\0x", 21),
                                QByteArray(1 << 20, '\x7F')};
    for (const QByteArray& bytes : cases) {
        // The same path each time, so write has to replace what the round before left there.
        QString path = dir.filePath(QStringLiteral("out.txt"));
        ExportDocument(bytes).write(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), bytes);
        EXPECT_EQ(ExportDocument::read(path).data, bytes);
        EXPECT_EQ(ExportDocument(bytes).fileWrapper(), bytes);
    }
}

TEST(ExportDocument, ReadingSomethingElseGivesEmptyBytes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An empty file reads the same way, so a caller cannot tell the two apart by the bytes.
    EXPECT_TRUE(ExportDocument::read(dir.path()).data.isEmpty());
    EXPECT_TRUE(ExportDocument::read(dir.filePath(QStringLiteral("missing"))).data.isEmpty());
}

TEST(ExportDocument, UnwritablePlaceIsAnError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_THROW(ExportDocument(QByteArray("x")).write(dir.filePath(QStringLiteral("no/such/folder/out.pdf"))), Error);
}

}  // namespace
}  // namespace quillora
