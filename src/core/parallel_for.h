#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace quillora {

// Runs work on up to one thread per core until every index in [0, count) is taken: each thread
// calls makeWorker() once and then the worker it returned with each index it takes. Workers must
// not throw. At most count / minPerThread threads run. The calling thread works too unless
// `callerWorks` is false (then it only waits, and all work runs on fresh threads). `started`, when
// given, is called once every thread has been made, before the caller's own share of the work.
// `maxThreads`, when not 0, caps the threads that work (the caller included when it works).
template <typename MakeWorker>
void parallelFor(std::size_t count, std::size_t minPerThread, MakeWorker makeWorker, bool callerWorks = true,
                 const std::function<void()>& started = {}, std::size_t maxThreads = 0) {
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        auto worker = makeWorker();
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) worker(i);
    };
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (maxThreads != 0) cores = std::min(cores, maxThreads);
    const std::size_t workers = std::min(cores, count / std::max<std::size_t>(minPerThread, 1));
    std::vector<std::jthread> threads;
    for (std::size_t w = callerWorks ? 1 : 0; w < workers; ++w) {
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower
        }
    }
    if (started) started();
    if (callerWorks || threads.empty()) run();
}

}  // namespace quillora
