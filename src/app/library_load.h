#pragma once
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "core/library_store.h"
#include "core/transcript.h"
#include "platform/task.h"

namespace quillora {

// The library read from disk on a thread of its own: started before the application is made,
// so that the reading and the making overlap; the model takes the result when it is made.
class LibraryLoad {
public:
    struct Library {
        std::vector<Transcript> transcripts;            // newest first
        std::vector<std::filesystem::path> unfinished;  // folders of cut-off recordings
    };

    // Starts reading at once; returns once the reading threads run. Making a thread waits while
    // the dynamic loader opens a library, and the caller may be about to open a large one. The
    // reading leaves one core to the caller, which opens the application's parts meanwhile:
    // sharing a core with a reader held that up until after the reading had ended.
    explicit LibraryLoad(std::filesystem::path root);

    // Reads on the calling thread; `parsing` and `threads` as for LibraryStore::loadAll.
    static Library read(const LibraryStore& store, const std::function<void()>& parsing = {},
                        std::size_t threads = 0);

    const std::filesystem::path& root() const { return root_; }
    // Waits for the reading to end. Once only.
    Library take();

private:
    LibraryLoad(std::filesystem::path root, std::shared_ptr<std::promise<void>> running);

    std::filesystem::path root_;
    Task<Library> task_;
};

}  // namespace quillora
