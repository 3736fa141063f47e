#pragma once
#include <filesystem>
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

    // Starts reading at once.
    explicit LibraryLoad(std::filesystem::path root);

    // Reads on the calling thread.
    static Library read(const LibraryStore& store);

    const std::filesystem::path& root() const { return root_; }
    // Waits for the reading to end. Once only.
    Library take();

private:
    std::filesystem::path root_;
    Task<Library> task_;
};

}  // namespace quillora
