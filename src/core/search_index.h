#pragma once
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/search.h"
#include "core/transcript.h"

namespace quillora {

// The library's titles and segment texts folded once, so each search only scans. Gives exactly
// the hits of Search::search over the transcripts it was built from, in the same order.
// Immutable once built; safe to search from several threads.
class SearchIndex {
public:
    SearchIndex() = default;
    // Folds every text, in parallel.
    explicit SearchIndex(const std::vector<Transcript>& library);
    // Like the above, but reuses the folded texts of transcripts unchanged since `previous`.
    SearchIndex(const std::vector<Transcript>& library, const SearchIndex& previous);

    std::vector<SearchHit> search(std::string_view query, int limit) const;

    std::size_t transcriptCount() const { return entries_.size(); }

    struct Entry;

private:
    std::vector<std::shared_ptr<const Entry>> entries_;
};

}  // namespace quillora
