#include "app/library_load.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/bulk_allocation.h"

namespace quillora {

struct LibraryLoad::Reading {
    explicit Reading(const LibraryStore& store) : read(store) {}
    BulkAllocation::Scope bulk;  // while the reading threads allocate
    LibraryStore::Read read;
};

LibraryLoad::LibraryLoad(std::filesystem::path root)
    : root_(std::move(root)), reading_(std::make_unique<Reading>(LibraryStore(root_))) {
    // Made here rather than by a thread of the read's own: the caller goes on as soon as they
    // exist, without waiting for another thread to be given a processor to make them.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t readers = std::max<std::size_t>(1, cores - 1);
    threads_.reserve(readers);
    for (std::size_t i = 0; i < readers; ++i) {
        try {
            threads_.emplace_back([reading = reading_.get()] {
                BulkAllocation::prepareThisThread();
                reading->read.work();
            });
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower; take() reads what they leave
        }
    }
}

LibraryLoad::~LibraryLoad() = default;

LibraryLoad::Library LibraryLoad::read(const LibraryStore& store, const std::function<void()>& parsing,
                                       std::size_t threads) {
    return store.loadContents(parsing, threads);
}

LibraryLoad::Library LibraryLoad::take() {
    reading_->read.work();
    Library library = reading_->read.finish();
    threads_.clear();
    reading_.reset();
    return library;
}

}  // namespace quillora
