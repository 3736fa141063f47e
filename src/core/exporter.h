#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.h"
#include "core/export_format.h"
#include "core/transcript.h"

namespace quillora::Exporter {

// The file's bytes (UTF-8 without a byte-order mark for the text formats).
// Throws ExportError only when a PDF cannot be made.
std::string data(const Transcript& transcript, ExportFormat format);

std::string plainText(const Transcript& transcript, bool timestamps);
std::string markdown(const Transcript& transcript);
std::string srt(const std::vector<Segment>& segments);
std::string vtt(const std::vector<Segment>& segments);
std::string rtf(const Transcript& transcript);  // pure ASCII

// The name offered in the save dialog: safe on Linux and at most 255 bytes with its extension.
std::string fileName(const Transcript& transcript, ExportFormat format);

// A4 pages with page numbers, title and creator in the document information.
// Throws ExportError when the PDF cannot be made.
std::string pdf(const Transcript& transcript);
inline constexpr int kPdfPageLimit = 5000;

// Building blocks with rules of their own.
std::string summaryText(const Summary& summary, const std::function<std::string(std::string_view)>& heading,
                        std::string_view bullet);
// The cue text of both subtitle writers; control characters other than tab and line breaks become U+FFFD.
std::string cueText(std::string_view text);
std::string rtfEscape(std::string_view text);
std::string markdownEscape(std::string_view text);
std::string srtStamp(double seconds);
std::string vttStamp(double seconds);
// `created` in the current locale's long date and short time styles, in the current time zone.
std::string dateText(Date created);

namespace detail {
// Receives the PDF's bytes piece by piece; returns false when they cannot be taken.
using PdfSink = std::function<bool(const unsigned char* bytes, std::size_t length)>;
// Writes the PDF into `sink` with the given page limit and returns the number of pages.
// Throws ExportError when the PDF cannot be made.
int writePdf(const Transcript& transcript, const PdfSink& sink, int pageLimit = kPdfPageLimit);
}  // namespace detail

}  // namespace quillora::Exporter
