/*
 * Runs parallelFor over a table of counts, per-thread minimums and caps, then checks that each
 * index ran once and that as many threads took part as expectedWorkers computes. The factory
 * passed in counts its calls and records its thread id, and the body it returns counts the runs
 * per index. Expectations follow the core count of the machine.
 */
#include "core/parallel_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quillora {
namespace {

struct Case {
    const char* name;
    std::size_t count;
    std::size_t minPerThread;
    bool callerWorks;
    std::size_t maxThreads;
};

// How many threads work: one per core, no more than the cap and the work allow, at least one.
std::size_t expectedWorkers(const Case& c) {
    std::size_t n = std::max(1u, std::thread::hardware_concurrency());
    if (c.maxThreads != 0) n = std::min(n, c.maxThreads);
    // Integer division: 10 indices at 4 per thread allow 2 threads, 3 at 4 allow 0, which the next
    // line lifts to one. The inner max avoids dividing by zero.
    n = std::min(n, c.count / std::max<std::size_t>(c.minPerThread, 1));
    return std::max<std::size_t>(n, 1);
}

TEST(ParallelFor, EveryIndexOnceOnNoMoreThreadsThanAllowed) {
    const Case cases[] = {
        {"capped at two, the caller among them", 200, 1, true, 2},
        {"capped at one fresh thread", 200, 1, false, 1},
        {"capped above the cores", 200, 1, false, 1000},
        {"one per core", 200, 1, false, 0},
        {"few indices per thread", 10, 4, true, 0},
        {"too little for a fresh thread", 3, 4, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::atomic<int>> runs(c.count);
        std::mutex lock;
        std::set<std::thread::id> workers;
        std::atomic<std::size_t> made{0};
        parallelFor(
            c.count, c.minPerThread,
            [&] {
                ++made;
                {
                    // Factories can run at the same time on several threads, and std::set does not
                    // take concurrent inserts.
                    std::lock_guard guard(lock);
                    workers.insert(std::this_thread::get_id());
                }
                return [&](std::size_t i) { ++runs[i]; };
            },
            c.callerWorks, {}, c.maxThreads);

        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& n) { return n == 1; }));
        const std::size_t expected = expectedWorkers(c);
        EXPECT_EQ(made.load(), expected);
        EXPECT_EQ(workers.size(), expected);
        // Work stays off the caller when asked, as long as a fresh thread could be made for it.
        const bool freshOnly = !c.callerWorks && c.count / std::max<std::size_t>(c.minPerThread, 1) > 0;
        EXPECT_EQ(workers.count(std::this_thread::get_id()), freshOnly ? 0u : 1u);
    }
}

}  // namespace
}  // namespace quillora
