#include "app/library_load.h"

#include <utility>

namespace quillora {

LibraryLoad::LibraryLoad(std::filesystem::path root)
    : root_(std::move(root)), task_([root = root_](std::stop_token) { return read(LibraryStore(root)); }) {}

LibraryLoad::Library LibraryLoad::read(const LibraryStore& store) {
    Library library;
    library.transcripts = store.loadAll();
    library.unfinished = store.unfinishedFolders();
    return library;
}

LibraryLoad::Library LibraryLoad::take() { return task_.get(); }

}  // namespace quillora
