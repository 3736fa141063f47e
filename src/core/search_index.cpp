/*
 * Keeps the folded titles and segment texts of a library ready, so that a search is a byte scan
 * without any folding of the library. Building folds entries in parallel and shares unchanged ones
 * with a previous index through shared pointers; entries are const, so sharing needs no lock. A
 * search cuts the entries into chunks, notes matches as number pairs in parallel, then goes
 * through the chunks in library order on the calling thread and makes the hits with their
 * snippets.
 */
#include "core/search_index.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_map>

#include "core/bulk_allocation.h"
#include "core/parallel_for.h"

namespace quillora {

// Holds copies of what a search needs from one transcript, so it does not depend on the transcript
// once built. The ids, starts and texts run in parallel: the same position means the same segment
// in each.
struct SearchIndex::Entry {
    Uuid id;
    std::string title;
    std::string foldedTitle;
    std::vector<Uuid> segmentIDs;
    std::vector<double> starts;
    std::vector<std::string> texts;  // as written, for snippets and to spot changes
    // The folded segment texts, each followed by a NUL; segment i spans [begins[i], begins[i + 1] - 1).
    std::string folded;
    // One item longer than the list of segments, so the last segment has an end too. The texts
    // "Hi" and "you" give "hi\0you\0" with begins 0, 3, 7, and segment 1 spans [3, 6).
    std::vector<std::size_t> begins;

    explicit Entry(const Transcript& t) : id(t.id), title(t.title), foldedTitle(Search::fold(t.title)) {
        const std::size_t n = t.segments.size();
        segmentIDs.reserve(n);
        starts.reserve(n);
        texts.reserve(n);
        begins.reserve(n + 1);
        for (const auto& s : t.segments) {
            segmentIDs.push_back(s.id);
            starts.push_back(s.start);
            texts.push_back(s.text);
            begins.push_back(folded.size());
            folded += Search::fold(s.text);
            folded.push_back('\0');
        }
        begins.push_back(folded.size());
    }

    // Compares the texts as written, not folded: a change of case alone folds to the same bytes,
    // yet the snippets would show the old text.
    bool sameAs(const Transcript& t) const {
        if (t.id != id || t.title != title || t.segments.size() != texts.size()) return false;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto& s = t.segments[i];
            if (s.id != segmentIDs[i] || s.start != starts[i] || s.text != texts[i]) return false;
        }
        return true;
    }
};

namespace {

using Entry = SearchIndex::Entry;

bool contains(const char* text, std::size_t size, const std::string& term) {
    return ::memmem(text, size, term.data(), term.size()) != nullptr;
}

// Plain numbers instead of a SearchHit, so the parallel scan copies no strings and makes no
// snippets for matches that the limit later drops.
struct Found {
    std::uint32_t entry;
    std::int32_t segment;  // -1 for the title
};

// Hits of one entry, in order, until `hits` holds `limit`. The longest term drives the scan.
void scan(const Entry& e, std::uint32_t index, const std::vector<std::string>& terms, const std::string& driver,
          std::size_t limit, std::vector<Found>& hits) {
    auto all = [&](const char* text, std::size_t size) {
        return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return contains(text, size, t); });
    };
    if (all(e.foldedTitle.data(), e.foldedTitle.size())) {
        hits.push_back({index, -1});
        if (hits.size() >= limit) return;
    }
    const char* base = e.folded.data();
    const std::size_t size = e.folded.size();
    std::size_t at = 0;
    while (at < size) {
        // Looks for the driver in all segments at one go, so segments without it are passed over
        // without being visited. The other terms are tried only in a segment that holds it.
        const void* p = ::memmem(base + at, size - at, driver.data(), driver.size());
        if (!p) return;
        const std::size_t offset = static_cast<const char*>(p) - base;
        // The first begin past the offset belongs to the next segment, hence the - 1: with begins
        // 0, 3, 7, offset 3 gives segment 1. The NUL after each text keeps the begins distinct
        // even when a text is empty.
        const std::size_t segment = static_cast<std::size_t>(
            std::upper_bound(e.begins.begin(), e.begins.end(), offset) - e.begins.begin() - 1);
        const std::size_t begin = e.begins[segment], end = e.begins[segment + 1] - 1;
        // Only a term that itself contains a NUL can match across a separator.
        if (offset + driver.size() > end) {
            at = offset + 1;  // ran across a separator; look further
            continue;
        }
        if (all(base + begin, end - begin)) {
            hits.push_back({index, static_cast<std::int32_t>(segment)});
            if (hits.size() >= limit) return;
        }
        // Going straight to the next segment gives a segment at most one hit, however often the
        // driver occurs in it.
        at = e.begins[segment + 1];
    }
}

}  // namespace

SearchIndex::SearchIndex(const std::vector<Transcript>& library) : SearchIndex(library, SearchIndex()) {}

SearchIndex::SearchIndex(const std::vector<Transcript>& library, const SearchIndex& previous) {
    std::unordered_map<Uuid, std::shared_ptr<const Entry>> old;
    for (const auto& e : previous.entries_) old.emplace(e->id, e);
    // Sized before the threads start, so each worker writes to a slot of its own and the vector
    // never moves. The map is only read from here on.
    entries_.resize(library.size());
    BulkAllocation::Scope bulk;
    // At most one thread per four transcripts. With fewer than four no thread is made, and
    // parallelFor runs the work on the calling thread in spite of the `false`.
    parallelFor(library.size(), 4, [&] {
        BulkAllocation::prepareThisThread();
        return [&](std::size_t i) {
            const Transcript& t = library[i];
            if (auto it = old.find(t.id); it != old.end() && it->second->sameAs(t))
                entries_[i] = it->second;
            else
                entries_[i] = std::make_shared<const Entry>(t);
        };
    }, false);
}

SearchIndex::SearchIndex(std::span<const Transcript> library, const SearchIndex& previous,
                         const std::unordered_set<Uuid>& changed) {
    std::unordered_map<Uuid, std::shared_ptr<const Entry>> old;
    old.reserve(previous.entries_.size());
    for (const auto& e : previous.entries_)
        if (!changed.count(e->id)) old.emplace(e->id, e);
    entries_.resize(library.size());
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < library.size(); ++i) {
        if (auto it = old.find(library[i].id); it != old.end())
            entries_[i] = it->second;
        else
            fresh.push_back(i);
    }
    if (fresh.empty()) return;
    BulkAllocation::Scope bulk;
    parallelFor(fresh.size(), 4, [&] {
        BulkAllocation::prepareThisThread();
        return [&](std::size_t k) { entries_[fresh[k]] = std::make_shared<const Entry>(library[fresh[k]]); };
    }, false);
}

std::vector<SearchHit> SearchIndex::search(std::string_view query, int limit) const {
    if (limit <= 0) return {};
    const auto terms = Search::terms(query);
    if (terms.empty()) return {};
    // The check above ensures there is a largest element to dereference.
    const std::string& driver = *std::max_element(
        terms.begin(), terms.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    const std::size_t cap = static_cast<std::size_t>(limit);

    // Chunks of about equal text, scanned in parallel; a chunk after one that filled the limit
    // alone cannot contribute and is skipped.
    constexpr std::size_t kChunkBytes = 256 * 1024;
    // Chunk c covers entries starts[c] up to starts[c + 1]. Entries of 200, 100 and 50 KiB give 0,
    // 2, 3: the second one takes the sum past 256 KiB. An empty index gives 0, 0, a single chunk
    // with nothing in it.
    std::vector<std::size_t> starts{0};
    std::size_t sum = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        sum += entries_[i]->folded.size() + entries_[i]->foldedTitle.size();
        if (sum >= kChunkBytes && i + 1 < entries_.size()) {
            starts.push_back(i + 1);
            sum = 0;
        }
    }
    starts.push_back(entries_.size());
    const std::size_t chunks = starts.size() - 1;
    std::vector<std::vector<Found>> found(chunks);
    // The lowest chunk known to have filled the limit by itself. Relaxed order is enough because a
    // stale value only costs a needless scan; the hits are read after parallelFor has joined its
    // threads.
    std::atomic<std::size_t> firstFull{std::numeric_limits<std::size_t>::max()};
    parallelFor(chunks, 1, [&] {
        return [&](std::size_t c) {
            if (c > firstFull.load(std::memory_order_relaxed)) return;
            auto& hits = found[c];
            for (std::size_t i = starts[c]; i < starts[c + 1] && hits.size() < cap; ++i)
                scan(*entries_[i], static_cast<std::uint32_t>(i), terms, driver, cap, hits);
            if (hits.size() >= cap) {
                std::size_t seen = firstFull.load(std::memory_order_relaxed);
                // Lowers the value to c unless a smaller one is there. A failed exchange loads the
                // current value into `seen`, so the loop ends once another thread has stored a
                // lower chunk.
                while (c < seen && !firstFull.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
                }
            }
        };
    });

    std::vector<SearchHit> hits;
    for (const auto& chunk : found) {
        for (const auto& f : chunk) {
            // A skipped chunk lies after one that holds `cap` matches, so this returns before its
            // absence could show.
            if (hits.size() >= cap) return hits;
            const Entry& e = *entries_[f.entry];
            if (f.segment < 0) {
                hits.push_back(SearchHit{e.id, std::nullopt, e.title, e.title, std::nullopt});
            } else {
                const auto s = static_cast<std::size_t>(f.segment);
                // Uses the first term and not the driver, so that the snippet equals the one
                // Search::search makes.
                hits.push_back(SearchHit{e.id, e.segmentIDs[s], e.title, Search::snippet(e.texts[s], terms.front(), 50),
                                         e.starts[s]});
            }
        }
    }
    return hits;
}

}  // namespace quillora
