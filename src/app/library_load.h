#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/library_store.h"
#include "core/transcript.h"

namespace quillora {

// The library read from disk on threads of its own: started before the application is made,
// so that the reading and the making overlap; the model takes the result when it is made.
class LibraryLoad {
public:
    // transcripts newest first; unfinished: folders of cut-off recordings.
    using Library = LibraryStore::Contents;

    // Starts reading at once; returns once the reading threads are made. Making a thread waits
    // while the dynamic loader opens a library, and the caller may be about to open a large one.
    // The reading leaves one core to the caller, which opens the application's parts meanwhile:
    // sharing a core with a reader held that up until after the reading had ended.
    explicit LibraryLoad(std::filesystem::path root);
    // Joins the reading threads (they end the read first when nothing took it).
    ~LibraryLoad();
    LibraryLoad(const LibraryLoad&) = delete;
    LibraryLoad& operator=(const LibraryLoad&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Called on the thread that takes, as take() begins: from then on that thread only reads, so
    // what `begun` starts beside it holds up nothing that thread did before.
    void onTake(std::function<void()> begun) { begun_ = std::move(begun); }
    // The calling thread reads what is left of the library with the reading threads (it has
    // nothing else to do until the read ends), then waits for their last folders. Once only.
    Library take();

private:
    struct Reading;

    std::filesystem::path root_;
    std::function<void()> begun_;
    std::unique_ptr<Reading> reading_;
    std::vector<std::jthread> threads_;  // last: joined before the reading goes
};

}  // namespace quillora
