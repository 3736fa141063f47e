#include "app/library_load.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/bulk_allocation.h"

namespace quillora {

struct LibraryLoad::Reading {
    explicit Reading(const LibraryStore& store) : read(store) {}
    BulkAllocation::Scope bulk;  // while the reading threads allocate
    LibraryStore::Read read;
    // Set once every reading thread is made.
    std::mutex goLock;
    std::condition_variable goChanged;
    bool go = false;
};

LibraryLoad::LibraryLoad(std::filesystem::path root)
    : root_(std::move(root)), reading_(std::make_unique<Reading>(LibraryStore(root_))) {
    // Made here rather than by a thread of the read's own: the caller goes on as soon as they
    // exist, without waiting for another thread to be given a processor to make them. None
    // reads before all are made: a thread made while others fault their heaps in costs the
    // maker several times as much (each change to the address space interrupts them).
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t readers = std::max<std::size_t>(1, cores - 1);
    threads_.reserve(readers);
    for (std::size_t i = 0; i < readers; ++i) {
        try {
            threads_.emplace_back([reading = reading_.get()] {
                {
                    std::unique_lock lock(reading->goLock);
                    reading->goChanged.wait(lock, [&] { return reading->go; });
                }
                BulkAllocation::prepareThisThread();
                reading->read.work();
            });
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower; take() reads what they leave
        }
    }
    {
        std::lock_guard lock(reading_->goLock);
        reading_->go = true;
    }
    reading_->goChanged.notify_all();
}

LibraryLoad::~LibraryLoad() = default;

LibraryLoad::Library LibraryLoad::take() {
    if (begun_) std::exchange(begun_, {})();
    reading_->read.work();
    Library library = reading_->read.finish();
    threads_.clear();
    reading_.reset();
    return library;
}

}  // namespace quillora
