#include "app/library_load.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quillora {

LibraryLoad::LibraryLoad(std::filesystem::path root)
    : LibraryLoad(std::move(root), std::make_shared<std::promise<void>>()) {}

LibraryLoad::LibraryLoad(std::filesystem::path root, std::shared_ptr<std::promise<void>> running)
    : root_(std::move(root)), task_([root = root_, running](std::stop_token) {
        std::once_flag once;
        const auto made = [&] { std::call_once(once, [&] { running->set_value(); }); };
        try {
            const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
            Library library = read(LibraryStore(root), made, std::max<std::size_t>(1, cores - 1));
            made();
            return library;
        } catch (...) {
            made();
            throw;
        }
    }) {
    running->get_future().wait();
}

LibraryLoad::Library LibraryLoad::read(const LibraryStore& store, const std::function<void()>& parsing,
                                       std::size_t threads) {
    Library library;
    library.transcripts = store.loadAll(parsing, threads);
    library.unfinished = store.unfinishedFolders();
    return library;
}

LibraryLoad::Library LibraryLoad::take() { return task_.get(); }

}  // namespace quillora
