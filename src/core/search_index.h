#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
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
    // For an index kept current by its owner: the entries of `previous` are taken by id without
    // a look at their texts, except for the ids in `changed`; those and the transcripts that
    // `previous` lacks are folded afresh. `library` may be a leading part of the whole.
    SearchIndex(std::span<const Transcript> library, const SearchIndex& previous,
                const std::unordered_set<Uuid>& changed);

    std::vector<SearchHit> search(std::string_view query, int limit) const;

    std::size_t transcriptCount() const { return entries_.size(); }

    struct Entry;

private:
    std::vector<std::shared_ptr<const Entry>> entries_;
};

}  // namespace quillora
