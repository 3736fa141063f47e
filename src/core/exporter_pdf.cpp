// The PDF export: cairo PDF surface, pango layout, one paragraph at a time so that a long
// transcript is laid out and drawn in a single pass.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "core/export_error.h"
#include "core/exporter.h"
#include "core/lazy_library.h"
#include "core/time_format.h"
#include "core/utf8_trim.h"

namespace quillora::Exporter {

namespace {

// Cairo and pango, opened on the first export to PDF (through pangocairo, which needs the others).
namespace pdf {
[[noreturn]] void unavailable(const std::string& reason) {
    throw ExportError("The PDF could not be made: " + reason + ".");
}
inline constinit LazyLibrary pangoCairoLibrary{"libpangocairo-1.0.so.0", &unavailable};
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_create);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_destroy);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_move_to);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_pdf_surface_create_for_stream);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_pdf_surface_set_metadata);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_set_source_rgb);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_show_page);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_status);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_status_to_string);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_surface_destroy);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_surface_finish);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, cairo_surface_status);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, g_object_unref);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_attr_font_desc_new);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_attr_foreground_new);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_attr_list_insert);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_attr_list_new);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_attr_list_unref);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_cairo_context_set_resolution);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_cairo_create_context);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_cairo_show_layout);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_cairo_show_layout_line);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_context_set_base_dir);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_font_description_free);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_font_description_from_string);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_font_description_new);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_font_description_set_family);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_font_description_set_size);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_font_description_set_weight);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_get_baseline);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_get_iter);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_get_line_count);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_get_line_readonly);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_get_size);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_iter_free);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_iter_get_baseline);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_iter_get_line_extents);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_iter_get_line_readonly);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_iter_next_line);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_new);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_set_alignment);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_set_attributes);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_set_auto_dir);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_set_font_description);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_set_text);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_set_width);
QUILLORA_LAZY_FUNCTION(pangoCairoLibrary, pango_layout_set_wrap);
}  // namespace pdf

struct Rgb {
    double r, g, b;
};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kAccent{0.357, 0.239, 0.961};

constexpr double kPageWidth = 595, kPageHeight = 842;
constexpr double kLeft = 50, kTop = 56, kFrameWidth = 495, kFrameHeight = 730;
constexpr double kBottom = kTop + kFrameHeight;     // in cairo's top-down coordinates
constexpr double kNumberX = kPageWidth / 2 - 4;     // 293.5
constexpr double kNumberBaseline = kPageHeight - 28;

enum class Style { title, date, heading, body, subheading, time, speaker };

struct Font {
    const char* family;
    PangoWeight weight;
    double size;
    Rgb colour;
};

Font fontOf(Style style) {
    switch (style) {
        case Style::title: return {"Sans", PANGO_WEIGHT_BOLD, 20, kInk};
        case Style::date: return {"Sans", PANGO_WEIGHT_NORMAL, 10, kAccent};
        case Style::heading: return {"Sans", PANGO_WEIGHT_BOLD, 14, kInk};
        case Style::body: return {"Sans", PANGO_WEIGHT_NORMAL, 11, kInk};
        case Style::subheading: return {"Sans", PANGO_WEIGHT_BOLD, 12, kInk};
        case Style::time: return {"Sans", PANGO_WEIGHT_NORMAL, 10, kAccent};
        case Style::speaker: return {"Sans", PANGO_WEIGHT_BOLD, 11, kInk};
    }
    return {"Sans", PANGO_WEIGHT_NORMAL, 11, kInk};
}

bool extends(UChar32 c) {
    auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_SPACING_MARK || kind == U_GCB_ZWJ;
}

// More marks on one character than any script needs (the stream-safe limit is 30) pile up off the line,
// hide one another and cost the layout time with the square of their number. Each mark of such a pile
// stands on a no-break space of its own instead, the way a lone mark is shown, so that every one is seen.
std::string spreadMarkPiles(std::string text) {
    constexpr int kMaxMarks = 30;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    bool anyPile = false;
    for (int32_t i = 0, marks = 0; i < length && !anyPile;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        marks = extends(c) ? marks + 1 : 0;
        anyPile = marks > kMaxMarks;
    }
    if (!anyPile) return text;
    std::string out;
    out.reserve(text.size() * 2);
    for (int32_t i = 0; i < length;) {
        // One pile: [i, j) holds `marks` marks after the character at i.
        int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        int32_t j = i, marks = 0;
        while (j < length) {
            int32_t k = j;
            U8_NEXT(s, k, length, c);
            if (!extends(c)) break;
            ++marks;
            j = k;
        }
        if (marks <= kMaxMarks) {
            out.append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(j - at));
        } else {
            out.append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
            while (i < j) {
                int32_t k = i;
                U8_NEXT(s, k, length, c);
                out += "\u00A0";
                out.append(text, static_cast<std::size_t>(i), static_cast<std::size_t>(k - i));
                i = k;
            }
        }
        i = j;
    }
    return out;
}

struct Run {
    std::string text;
    Style style;
};

// One line of the content (the text between two line feeds) with its styled runs.
struct Paragraph {
    std::vector<Run> runs;
    Style breakStyle = Style::body;  // style of the line feed that ends it: sets an empty line's height
};

// Text typed or pasted elsewhere may break lines with CR LF or a lone CR. Pango ends a paragraph
// at a CR too, so a CR left before a line feed would draw an empty line of its own.
std::string unifyLineBreaks(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

// The content as a list of paragraphs, cut from the styled runs at every line feed.
class Content {
public:
    void add(std::string_view text, Style style) {
        std::string cleaned = spreadMarkPiles(unifyLineBreaks(replaceControls(text)));
        std::size_t pos = 0;
        while (true) {
            std::size_t lf = cleaned.find('\n', pos);
            std::string piece = cleaned.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
            if (!piece.empty()) current_.runs.push_back({std::move(piece), style});
            if (lf == std::string::npos) break;
            current_.breakStyle = style;
            paragraphs_.push_back(std::move(current_));
            current_ = {};
            pos = lf + 1;
        }
    }
    std::vector<Paragraph> take() {
        if (!current_.runs.empty()) paragraphs_.push_back(std::move(current_));
        return std::move(paragraphs_);
    }

private:
    std::vector<Paragraph> paragraphs_;
    Paragraph current_;
};

std::vector<Paragraph> content(const Transcript& t) {
    Content c;
    c.add(t.title + "\n", Style::title);
    c.add(dateText(t.created) + " \u00B7 " + TimeFormat::duration(t.duration) + "\n\n", Style::date);
    if (t.summary) {
        const Summary& s = *t.summary;
        c.add("Summary\n", Style::heading);
        c.add(s.overview + "\n\n", Style::body);
        auto list = [&](std::string_view heading, std::string_view bullet, const std::vector<std::string>& items) {
            if (items.empty()) return;
            c.add(std::string(heading) + "\n", Style::subheading);
            std::string text;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) text += '\n';
                text += bullet;
                text += items[i];
            }
            c.add(text + "\n\n", Style::body);
        };
        list("Key points", "\u2022  ", s.keyPoints);
        list("Action items", "\u2610  ", s.actionItems);
        c.add("Transcript\n", Style::heading);
    }
    for (const auto& seg : t.segments) {
        c.add("[" + TimeFormat::clock(seg.start) + "]  ", Style::time);
        if (seg.speaker) c.add(std::string(label(*seg.speaker)) + ": ", Style::speaker);
        c.add(seg.text + "\n", Style::body);
    }
    return c.take();
}

template <class T, const auto& Free>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, pdf::cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, pdf::cairo_destroy>>;
template <class T>
struct GObjectDeleter {
    void operator()(T* p) const { pdf::g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter<PangoLayout>>;
using ContextPtr = std::unique_ptr<PangoContext, GObjectDeleter<PangoContext>>;
using FontPtr = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pdf::pango_font_description_free>>;
using AttrsPtr = std::unique_ptr<PangoAttrList, Deleter<PangoAttrList, pdf::pango_attr_list_unref>>;

FontPtr fontDescription(const Font& f) {
    FontPtr d(pdf::pango_font_description_new());
    pdf::pango_font_description_set_family(d.get(), f.family);
    pdf::pango_font_description_set_weight(d.get(), f.weight);
    pdf::pango_font_description_set_size(d.get(), static_cast<int>(f.size * PANGO_SCALE));
    return d;
}

guint16 channel(double v) { return static_cast<guint16>(v * 65535.0 + 0.5); }

struct SinkState {
    const detail::PdfSink* sink;
};

cairo_status_t writeToSink(void* closure, const unsigned char* bytes, unsigned int length) {
    auto* state = static_cast<SinkState*>(closure);
    try {
        return (*state->sink)(bytes, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
    } catch (...) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

[[noreturn]] void fail(cairo_status_t status) {
    throw ExportError(std::string("The PDF could not be made: ") + pdf::cairo_status_to_string(status) + ".");
}

// A paragraph longer than this is laid out in pieces: pango's layout time grows with the square of a
// stretch it cannot break, and it stops wrapping in very long paragraphs, silently losing text.
constexpr std::size_t kPieceBytes = 1024;

bool breaksAfter(UChar32 c) { return c == '\t' || (c > 0 && u_isWhitespace(c)); }

// Where the piece of `text` that starts at `start` ends: after the last white space in the second half of
// the piece's room, else at the last grapheme-cluster boundary within it. Only a cluster longer than the
// whole room is cut, at a code point, so that the work stays bounded.
std::size_t pieceEnd(std::string_view text, std::size_t start, icu::BreakIterator* graphemes) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    if (text.size() - start <= kPieceBytes) return text.size();
    auto limit = static_cast<int32_t>(start + kPieceBytes);
    const auto from = static_cast<int32_t>(start);
    U8_SET_CP_START(s, from, limit);
    for (int32_t i = limit; i > from + static_cast<int32_t>(kPieceBytes / 2);) {
        int32_t after = i;
        UChar32 c;
        U8_PREV(s, from, i, c);
        if (breaksAfter(c)) return static_cast<std::size_t>(after);
    }
    if (graphemes) {
        // The window starts at a boundary and reaches past the limit, so that the rules see what follows.
        std::string_view window = text.substr(start, 2 * kPieceBytes);
        UErrorCode status = U_ZERO_ERROR;
        UText ut = UTEXT_INITIALIZER;
        utext_openUTF8(&ut, window.data(), static_cast<int64_t>(window.size()), &status);
        if (U_SUCCESS(status)) graphemes->setText(&ut, status);
        int32_t boundary = U_SUCCESS(status) ? graphemes->preceding(limit - from + 1) : 0;
        utext_close(&ut);
        if (boundary > 0) return start + static_cast<std::size_t>(boundary);
    }
    return static_cast<std::size_t>(limit);
}

// Whether the first strong character of `text` reads from right to left.
bool rightToLeft(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        switch (u_charDirection(c)) {
            case U_LEFT_TO_RIGHT: return false;
            case U_RIGHT_TO_LEFT: case U_RIGHT_TO_LEFT_ARABIC: return true;
            default: break;
        }
    }
    return false;
}

// Places paragraphs line by line on pages, starting a new page when the frame is full.
class Pager {
public:
    Pager(cairo_t* cr, PangoContext* context, int pageLimit) : cr_(cr), context_(context), pageLimit_(pageLimit) {
        layout_.reset(pdf::pango_layout_new(context));
        pdf::pango_layout_set_width(layout_.get(), static_cast<int>(kFrameWidth * PANGO_SCALE));
        pdf::pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
        numberLayout_.reset(pdf::pango_layout_new(context));
        FontPtr numberFont(pdf::pango_font_description_from_string("Helvetica 9"));
        pdf::pango_layout_set_font_description(numberLayout_.get(), numberFont.get());
        for (Style s : {Style::title, Style::date, Style::heading, Style::body, Style::subheading, Style::time,
                        Style::speaker})
            fonts_[static_cast<int>(s)] = fontDescription(fontOf(s));
        UErrorCode status = U_ZERO_ERROR;
        graphemes_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) graphemes_.reset();
    }

    // False once the page limit is reached: nothing further is placed.
    bool place(const Paragraph& p) {
        if (done_) return false;
        std::string text;
        for (const Run& run : p.runs) text += run.text;
        // An empty line takes the height of the font of its line feed.
        pdf::pango_layout_set_font_description(
            layout_.get(), fonts_[static_cast<int>(p.runs.empty() ? p.breakStyle : p.runs.front().style)].get());

        if (text.size() <= kPieceBytes) return placePieces(p, text);
        // The pieces keep the paragraph's direction, which pango would otherwise find anew in each.
        // A right-to-left paragraph stands at the right edge, as a whole one does.
        const bool rtl = rightToLeft(text);
        pdf::pango_context_set_base_dir(context_, rtl ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
        pdf::pango_layout_set_auto_dir(layout_.get(), FALSE);
        pdf::pango_layout_set_alignment(layout_.get(), rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
        bool placed = placePieces(p, text);
        pdf::pango_layout_set_alignment(layout_.get(), PANGO_ALIGN_LEFT);
        pdf::pango_layout_set_auto_dir(layout_.get(), TRUE);
        pdf::pango_context_set_base_dir(context_, PANGO_DIRECTION_LTR);
        return placed;
    }

    int finish() {
        if (!done_) endPage();
        return pages_;
    }

private:
    bool placePieces(const Paragraph& p, const std::string& text) {
        // Each piece is laid out on its own. Its last line is laid out again at the head of the next
        // piece, so that the lines flow on as if the paragraph were laid out whole.
        for (std::size_t start = 0;;) {
            std::size_t end = pieceEnd(text, start, graphemes_.get());
            setText(p, text, start, end);
            int lines = pdf::pango_layout_get_line_count(layout_.get());
            bool last = end == text.size();
            int shown = last || lines < 2 ? lines : lines - 1;
            if (!show(shown, lines)) return false;
            if (last) return true;
            start += shown < lines
                         ? static_cast<std::size_t>(pdf::pango_layout_get_line_readonly(layout_.get(), shown)->start_index)
                         : end - start;
        }
    }

    // The layout holds text[start, end) with the fonts and colours of the runs over it.
    void setText(const Paragraph& p, const std::string& text, std::size_t start, std::size_t end) {
        AttrsPtr attrs(pdf::pango_attr_list_new());
        std::size_t runStart = 0;
        for (const Run& run : p.runs) {
            std::size_t runEnd = runStart + run.text.size();
            if (runEnd > start && runStart < end) {
                auto a = static_cast<guint>(std::max(runStart, start) - start);
                auto b = static_cast<guint>(std::min(runEnd, end) - start);
                Font f = fontOf(run.style);
                PangoAttribute* font = pdf::pango_attr_font_desc_new(fonts_[static_cast<int>(run.style)].get());
                font->start_index = a;
                font->end_index = b;
                pdf::pango_attr_list_insert(attrs.get(), font);
                PangoAttribute* colour =
                    pdf::pango_attr_foreground_new(channel(f.colour.r), channel(f.colour.g), channel(f.colour.b));
                colour->start_index = a;
                colour->end_index = b;
                pdf::pango_attr_list_insert(attrs.get(), colour);
            }
            runStart = runEnd;
        }
        pdf::pango_layout_set_text(layout_.get(), text.data() + start, static_cast<int>(end - start));
        pdf::pango_layout_set_attributes(layout_.get(), attrs.get());
    }

    // Draws the layout's first `count` of its `lines` lines, turning pages as needed.
    // False once the page limit is reached.
    bool show(int count, int lines) {
        PangoLayout* layout = layout_.get();
        if (count == lines) {
            int width = 0, height = 0;
            pdf::pango_layout_get_size(layout, &width, &height);
            double h = static_cast<double>(height) / PANGO_SCALE;
            if (y_ + h <= kBottom) {
                pdf::cairo_move_to(cr_, kLeft, y_);
                pdf::pango_cairo_show_layout(cr_, layout);
                y_ += h;
                return true;
            }
        }
        PangoLayoutIter* iter = pdf::pango_layout_get_iter(layout);
        for (int i = 0; i < count; ++i) {
            if (i && !pdf::pango_layout_iter_next_line(iter)) break;
            PangoRectangle logical;
            pdf::pango_layout_iter_get_line_extents(iter, nullptr, &logical);
            int baseline = pdf::pango_layout_iter_get_baseline(iter);
            double lineHeight = static_cast<double>(logical.height) / PANGO_SCALE;
            if (y_ + lineHeight > kBottom && y_ > kTop) {
                if (!nextPage()) break;
            }
            PangoLayoutLine* line = pdf::pango_layout_iter_get_line_readonly(iter);
            pdf::cairo_move_to(cr_, kLeft + static_cast<double>(logical.x) / PANGO_SCALE,
                          y_ + static_cast<double>(baseline - logical.y) / PANGO_SCALE);
            pdf::pango_cairo_show_layout_line(cr_, line);
            y_ += lineHeight;
        }
        pdf::pango_layout_iter_free(iter);
        return !done_;
    }

    void endPage() {
        std::string number = std::to_string(pages_ + 1);
        pdf::pango_layout_set_text(numberLayout_.get(), number.data(), static_cast<int>(number.size()));
        pdf::cairo_set_source_rgb(cr_, kAccent.r, kAccent.g, kAccent.b);
        double baseline = static_cast<double>(pdf::pango_layout_get_baseline(numberLayout_.get())) / PANGO_SCALE;
        pdf::cairo_move_to(cr_, kNumberX, kNumberBaseline - baseline);
        pdf::pango_cairo_show_layout(cr_, numberLayout_.get());
        pdf::cairo_show_page(cr_);
        ++pages_;
        y_ = kTop;
    }

    bool nextPage() {
        endPage();
        if (pages_ >= pageLimit_) done_ = true;
        return !done_;
    }

    cairo_t* cr_;
    PangoContext* context_;
    int pageLimit_;
    LayoutPtr layout_, numberLayout_;
    std::unique_ptr<icu::BreakIterator> graphemes_;
    FontPtr fonts_[7];
    double y_ = kTop;
    int pages_ = 0;
    bool done_ = false;
};

}  // namespace

namespace detail {

int writePdf(const Transcript& t, const PdfSink& sink, int pageLimit) {
    if (pageLimit < 1) pageLimit = 1;
    pdf::pangoCairoLibrary.load();
    SinkState state{&sink};
    SurfacePtr surface(pdf::cairo_pdf_surface_create_for_stream(writeToSink, &state, kPageWidth, kPageHeight));
    if (auto status = pdf::cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) fail(status);
    pdf::cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, replaceControls(t.title).c_str());
    pdf::cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Quillora");
    CairoPtr cr(pdf::cairo_create(surface.get()));
    if (auto status = pdf::cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) fail(status);

    ContextPtr context(pdf::pango_cairo_create_context(cr.get()));
    pdf::pango_cairo_context_set_resolution(context.get(), 72);  // font sizes are in points, like the page
    int pages = 0;
    {
        Pager pager(cr.get(), context.get(), pageLimit);
        for (const Paragraph& p : content(t)) {
            if (!pager.place(p)) break;
            if (auto status = pdf::cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) fail(status);
        }
        pages = pager.finish();
    }
    cr.reset();
    pdf::cairo_surface_finish(surface.get());
    if (auto status = pdf::cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) fail(status);
    return pages;
}

}  // namespace detail

std::string pdf(const Transcript& t) {
    std::string out;
    detail::writePdf(t, [&out](const unsigned char* bytes, std::size_t length) {
        out.append(reinterpret_cast<const char*>(bytes), length);
        return true;
    });
    return out;
}

}  // namespace quillora::Exporter
