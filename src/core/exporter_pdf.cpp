// The PDF export: cairo PDF surface, pango layout, one paragraph at a time so that a long
// transcript is laid out and drawn in a single pass.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unicode/utf8.h>

#include <memory>

#include "core/export_error.h"
#include "core/exporter.h"
#include "core/time_format.h"

namespace quillora::Exporter {

namespace {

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

// Valid UTF-8 without NUL, as pango and the PDF metadata need it.
std::string clean(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c <= 0) out += "\uFFFD";
        else out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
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

// The content as a list of paragraphs, cut from the styled runs at every line feed.
class Content {
public:
    void add(std::string_view text, Style style) {
        std::string cleaned = clean(text);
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

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
template <class T>
struct GObjectDeleter {
    void operator()(T* p) const { g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter<PangoLayout>>;
using ContextPtr = std::unique_ptr<PangoContext, GObjectDeleter<PangoContext>>;
using FontPtr = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using AttrsPtr = std::unique_ptr<PangoAttrList, Deleter<PangoAttrList, pango_attr_list_unref>>;

FontPtr fontDescription(const Font& f) {
    FontPtr d(pango_font_description_new());
    pango_font_description_set_family(d.get(), f.family);
    pango_font_description_set_weight(d.get(), f.weight);
    pango_font_description_set_size(d.get(), static_cast<int>(f.size * PANGO_SCALE));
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
    throw ExportError(std::string("The PDF could not be made: ") + cairo_status_to_string(status) + ".");
}

// Places paragraphs line by line on pages, starting a new page when the frame is full.
class Pager {
public:
    Pager(cairo_t* cr, PangoContext* context, int pageLimit) : cr_(cr), pageLimit_(pageLimit) {
        layout_.reset(pango_layout_new(context));
        pango_layout_set_width(layout_.get(), static_cast<int>(kFrameWidth * PANGO_SCALE));
        pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
        numberLayout_.reset(pango_layout_new(context));
        FontPtr numberFont(pango_font_description_from_string("Helvetica 9"));
        pango_layout_set_font_description(numberLayout_.get(), numberFont.get());
        for (Style s : {Style::title, Style::date, Style::heading, Style::body, Style::subheading, Style::time,
                        Style::speaker})
            fonts_[static_cast<int>(s)] = fontDescription(fontOf(s));
    }

    // False once the page limit is reached: nothing further is placed.
    bool place(const Paragraph& p) {
        if (done_) return false;
        PangoLayout* layout = layout_.get();
        AttrsPtr attrs(pango_attr_list_new());
        std::string text;
        for (const Run& run : p.runs) {
            auto start = static_cast<guint>(text.size());
            text += run.text;
            auto end = static_cast<guint>(text.size());
            Font f = fontOf(run.style);
            PangoAttribute* font = pango_attr_font_desc_new(fonts_[static_cast<int>(run.style)].get());
            font->start_index = start;
            font->end_index = end;
            pango_attr_list_insert(attrs.get(), font);
            PangoAttribute* colour =
                pango_attr_foreground_new(channel(f.colour.r), channel(f.colour.g), channel(f.colour.b));
            colour->start_index = start;
            colour->end_index = end;
            pango_attr_list_insert(attrs.get(), colour);
        }
        // An empty line takes the height of the font of its line feed.
        pango_layout_set_font_description(layout, fonts_[static_cast<int>(p.runs.empty() ? p.breakStyle
                                                                                             : p.runs.front().style)]
                                                      .get());
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        pango_layout_set_attributes(layout, attrs.get());

        int width = 0, height = 0;
        pango_layout_get_size(layout, &width, &height);
        double h = static_cast<double>(height) / PANGO_SCALE;
        if (y_ + h <= kBottom) {
            cairo_move_to(cr_, kLeft, y_);
            pango_cairo_show_layout(cr_, layout);
            y_ += h;
            return true;
        }
        // Split across pages, one line at a time.
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iter, nullptr, &logical);
            int baseline = pango_layout_iter_get_baseline(iter);
            double lineHeight = static_cast<double>(logical.height) / PANGO_SCALE;
            if (y_ + lineHeight > kBottom && y_ > kTop) {
                if (!nextPage()) break;
            }
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
            cairo_move_to(cr_, kLeft + static_cast<double>(logical.x) / PANGO_SCALE,
                          y_ + static_cast<double>(baseline - logical.y) / PANGO_SCALE);
            pango_cairo_show_layout_line(cr_, line);
            y_ += lineHeight;
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
        return !done_;
    }

    int finish() {
        if (!done_) endPage();
        return pages_;
    }

private:
    void endPage() {
        std::string number = std::to_string(pages_ + 1);
        pango_layout_set_text(numberLayout_.get(), number.data(), static_cast<int>(number.size()));
        cairo_set_source_rgb(cr_, kAccent.r, kAccent.g, kAccent.b);
        double baseline = static_cast<double>(pango_layout_get_baseline(numberLayout_.get())) / PANGO_SCALE;
        cairo_move_to(cr_, kNumberX, kNumberBaseline - baseline);
        pango_cairo_show_layout(cr_, numberLayout_.get());
        cairo_show_page(cr_);
        ++pages_;
        y_ = kTop;
    }

    bool nextPage() {
        endPage();
        if (pages_ >= pageLimit_) done_ = true;
        return !done_;
    }

    cairo_t* cr_;
    int pageLimit_;
    LayoutPtr layout_, numberLayout_;
    FontPtr fonts_[7];
    double y_ = kTop;
    int pages_ = 0;
    bool done_ = false;
};

}  // namespace

namespace detail {

int writePdf(const Transcript& t, const PdfSink& sink, int pageLimit) {
    if (pageLimit < 1) pageLimit = 1;
    SinkState state{&sink};
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(writeToSink, &state, kPageWidth, kPageHeight));
    if (auto status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) fail(status);
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, clean(t.title).c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Quillora");
    CairoPtr cr(cairo_create(surface.get()));
    if (auto status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) fail(status);

    ContextPtr context(pango_cairo_create_context(cr.get()));
    pango_cairo_context_set_resolution(context.get(), 72);  // font sizes are in points, like the page
    int pages = 0;
    {
        Pager pager(cr.get(), context.get(), pageLimit);
        for (const Paragraph& p : content(t)) {
            if (!pager.place(p)) break;
            if (auto status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) fail(status);
        }
        pages = pager.finish();
    }
    cr.reset();
    cairo_surface_finish(surface.get());
    if (auto status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) fail(status);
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
