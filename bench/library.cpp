// library: loads a library as the application does at start, then searches it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "command.h"
#include "core/library_store.h"
#include "core/search_index.h"

namespace quillora::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Measures three phases in turn: loading the store, building the search index, and running one
// query several times. The clock variable is reset before each phase and each search, so no figure
// contains another's work. One summary line gives the sizes, the load and index times and the
// median search time; with --hits, a line per hit follows. Times are already rounded to hundredths
// of a millisecond when the median is formed.
double msSince(Clock::time_point begin) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    return std::round(ms * 100) / 100;
}

int library(const Args& args) {
    const auto root = args.value("--root");
    if (!root) throw std::runtime_error("library needs --root DIR");
    const std::string query = args.value("--query", "budget review");
    // The lower bound of one keeps the list of times from being empty, which the median below
    // depends on.
    const long long repeat = std::max(1LL, args.number("--repeat", 5));

    auto begin = Clock::now();
    LibraryStore store{std::filesystem::path(*root)};
    const auto transcripts = store.loadAll();
    const auto unfinished = store.unfinishedFolders();
    const double loadMs = msSince(begin);

    std::size_t segments = 0;
    for (const auto& t : transcripts) segments += t.segments.size();

    // The folded texts are kept between searches, as the library list keeps them.
    begin = Clock::now();
    const SearchIndex index(transcripts);
    const double indexMs = msSince(begin);

    std::vector<SearchHit> hits;
    std::vector<double> times;
    for (long long r = 0; r < repeat; ++r) {
        begin = Clock::now();
        // Each round replaces the hits, so the count and the listing describe the last search,
        // while the times of all rounds are kept.
        hits = index.search(query, 300);
        times.push_back(msSince(begin));
    }
    std::sort(times.begin(), times.end());
    // Five times give the third smallest; four times of 1, 2, 4 and 9 ms give (2 + 4) / 2 = 3.
    const double median = times.size() % 2 ? times[times.size() / 2]
                                           : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;

    nlohmann::json line = {{"transcripts", transcripts.size()}, {"segments", segments},
                           {"unfinished", unfinished.size()},   {"load_ms", loadMs},
                           {"index_ms", indexMs},               {"hits", hits.size()},
                           {"search_ms", median},               {"cores", std::thread::hardware_concurrency()}};
    std::cout << line.dump() << "\n";
    if (args.has("--hits")) {
        for (const auto& hit : hits) {
            // A hit without a segment or a time gets null for that key, so each line has the same
            // keys.
            nlohmann::json h = {{"transcriptID", hit.transcriptID.text()},
                                {"segmentID", hit.segmentID ? nlohmann::json(hit.segmentID->text()) : nlohmann::json()},
                                {"snippet", hit.snippet},
                                {"time", hit.time ? nlohmann::json(*hit.time) : nlohmann::json()}};
            // The default handler throws on invalid UTF-8; this one writes the replacement
            // character instead, so one odd snippet cannot end the listing.
            std::cout << h.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
    }
    std::cout.flush();
    return 0;
}

const Registrar registrar("library", "library --root DIR [--query TEXT] [--repeat R] [--hits]", library);

}  // namespace
}  // namespace quillora::bench
