// AppModel: Export and copying.
#include "app/app_model.h"

#include <QStringDecoder>

#include "app/export_document.h"
#include "app/app_model_internal.h"
#include "core/exporter.h"

namespace quillora {

// Turns a transcript into the bytes of a chosen format and hands them to a caller, a file or the
// clipboard. The Uuid overload of exportData does the conversion and raises the alert if it
// throws. The methods that take text parse the id and the format first and give up silently when
// either cannot be read. exportTo and copyAll build on that overload, so on nullopt they just
// return.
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
    // An empty array stands for a failure as well as for an export with no bytes.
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
    // The decoder converts only when its result is assigned to a QString, so hasError() has to be
    // asked after this line. Bad UTF-8 leaves the clipboard as it was.
    const QString text = decoder.decode(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())));
    if (decoder.hasError()) return;
    if (services_.setClipboard) services_.setClipboard(text);
}

}  // namespace quillora
