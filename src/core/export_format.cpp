/*
 * Turns formats into their text names and back; the lookup by text compares against rawValue(), so
 * the names stand in one place.
 */
#include "core/export_format.h"

namespace quillora {

std::string_view rawValue(ExportFormat format) {
    switch (format) {
        case ExportFormat::txt: return "txt";
        case ExportFormat::md: return "md";
        case ExportFormat::srt: return "srt";
        case ExportFormat::vtt: return "vtt";
        case ExportFormat::rtf: return "rtf";
        case ExportFormat::pdf: return "pdf";
    }
    return "txt";
}

std::optional<ExportFormat> exportFormatFromText(std::string_view text) {
    // The match is exact: "pdf" is found, "PDF" gives nullopt.
    for (ExportFormat f : kAllExportFormats)
        if (rawValue(f) == text) return f;
    return std::nullopt;
}

}  // namespace quillora
