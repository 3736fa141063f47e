#pragma once
#include <optional>
#include <string_view>

namespace quillora {

// The file formats a transcript can be written as; the raw value is also the file extension.
enum class ExportFormat { txt, md, srt, vtt, rtf, pdf };

// In menu order.
inline constexpr ExportFormat kAllExportFormats[] = {ExportFormat::txt, ExportFormat::md,  ExportFormat::srt,
                                                     ExportFormat::vtt, ExportFormat::rtf, ExportFormat::pdf};

std::string_view rawValue(ExportFormat format);
// Only the six raw values, exactly as written (lower case).
std::optional<ExportFormat> exportFormatFromText(std::string_view text);

}  // namespace quillora
