/*
 * Measures and cuts UTF-8 text by grapheme cluster, so an emoji built of several code points
 * counts as one character. chunks walks the text line by line, has ICU mark each line's cluster
 * boundaries as byte offsets, and gathers lines into a pending piece until the next one would not
 * fit. length counts the same boundaries over a whole text. ICU failures surface as
 * std::runtime_error.
 */
#include "core/text_chunker.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace quillora::TextChunker {

namespace {

// Grapheme boundaries of UTF-8 text as byte offsets, from 0 to the text's size.
class Graphemes {
public:
    Graphemes() {
        UErrorCode status = U_ZERO_ERROR;
        iter_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iter_) throw std::runtime_error("no grapheme break iterator");
    }
    ~Graphemes() { utext_close(text_); }
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;

    // The result has one entry more than there are characters, so empty text gives {0}. It refers
    // to a member that the next call overwrites.
    const std::vector<std::size_t>& of(std::string_view s) {
        bounds_.clear();
        bounds_.push_back(0);
        if (s.empty()) return bounds_;
        UErrorCode status = U_ZERO_ERROR;
        // Handing the earlier UText back lets ICU reuse it; on the first call it is null and ICU
        // allocates one.
        text_ = utext_openUTF8(text_, s.data(), static_cast<int64_t>(s.size()), &status);
        iter_->setText(text_, status);
        if (U_FAILURE(status)) throw std::runtime_error("grapheme iteration failed");
        for (int32_t b = iter_->next(); b != icu::BreakIterator::DONE; b = iter_->next())
            bounds_.push_back(static_cast<std::size_t>(b));
        if (bounds_.back() != s.size()) bounds_.push_back(s.size());
        return bounds_;
    }

private:
    std::unique_ptr<icu::BreakIterator> iter_;
    UText* text_ = nullptr;
    std::vector<std::size_t> bounds_;
};

}  // namespace

std::size_t length(std::string_view text) {
    Graphemes g;
    return g.of(text).size() - 1;
}

std::vector<std::string> chunks(std::string_view text, long long size) {
    const std::size_t limit = size < 1 ? 1 : static_cast<std::size_t>(size);
    std::vector<std::string> out;
    Graphemes graphemes;
    std::string piece;
    std::size_t pieceLength = 0;
    auto emit = [&] {
        out.push_back(std::move(piece));
        // A moved-from string has unspecified content, so it is cleared before reuse.
        piece.clear();
        pieceLength = 0;
    };
    std::size_t pos = 0;
    while (true) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        const auto& bounds = graphemes.of(line);
        std::size_t lineLength = bounds.size() - 1;
        // The extra 1 is the joining line feed: at a limit of 5, "ab" and "cd" make 2 + 2 + 1 = 5
        // and stay together.
        if (!piece.empty() && pieceLength + lineLength + 1 > limit) emit();
        if (lineLength > limit) {
            // Emit whole parts of the limit while more than the limit remains; the rest is kept.
            std::size_t at = 0;
            // The strict test keeps the rest from being empty: 10 characters at a limit of 5 emit
            // one part and leave 5 pending.
            while (lineLength - at > limit) {
                piece.assign(line.substr(bounds[at], bounds[at + limit] - bounds[at]));
                emit();
                at += limit;
            }
            piece.assign(line.substr(bounds[at]));
            pieceLength = lineLength - at;
        } else if (piece.empty()) {
            piece.assign(line);
            pieceLength = lineLength;
        } else {
            piece += '\n';
            piece += line;
            pieceLength += lineLength + 1;
        }
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

}  // namespace quillora::TextChunker
