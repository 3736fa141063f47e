#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transcript.h"

namespace quillora {

struct SearchHit {
    Uuid transcriptID;
    std::optional<Uuid> segmentID;  // none for a title hit
    std::string title;
    std::string snippet;
    std::optional<double> time;  // the segment's start; none for a title hit

    // transcript id text, "-", then the segment id text or "title".
    std::string identity() const;
    bool operator==(const SearchHit&) const = default;
};

namespace Search {

// Folds case, diacritics and width (no locale).
std::string fold(std::string_view text);
// Folded, non-empty terms in query order; quoted phrases stay one term.
std::vector<std::string> terms(std::string_view query);
// The text around the first occurrence of a folded term (radius in user-perceived characters).
std::string snippet(std::string_view text, std::string_view foldedTerm, int radius);
// Title and segment hits in library order, at most `limit` (none when limit <= 0).
std::vector<SearchHit> search(const std::vector<Transcript>& transcripts, std::string_view query, int limit);

}  // namespace Search
}  // namespace quillora
