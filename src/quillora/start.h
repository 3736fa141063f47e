#pragma once
#include <filesystem>
#include <memory>

#include "app/instance_lock.h"
#include "app/library_load.h"

namespace quillora {

// What the executable hands to the application's model part it opens.
struct Start {
    int argc = 0;
    char** argv = nullptr;
    // Taken by the executable: acquired, or held by another process (then hand the files over).
    const InstanceLock* lock = nullptr;
    // The library's folder as the user named it (the lock holds its canonical form).
    std::filesystem::path root;
    // Reading since the executable began; none when another process owns the library.
    std::shared_ptr<LibraryLoad> libraryLoad;
};

// The model part's entry: runs the application and returns its exit code.
using RunFunction = int (*)(Start&);
inline constexpr const char* kRunFunction = "quillora_run";

}  // namespace quillora
