// The Quillora executable: takes the library, starts reading it, then opens the window module.
// The module brings Qt and what the window needs (about a hundred libraries); loading and
// relocating those takes longer than anything else in a start, so it happens on this thread
// while the library is read on another, instead of before main.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/instance_lock.h"
#include "app/library_load.h"
#include "core/library_store.h"
#include "quillora/start.h"

int main(int argc, char* argv[]) {
    // One process per library, decided before anything reads it: the model's construction
    // loads the library and recovers unfinished recordings (which would be another process's
    // recording under way). Held until the process ends.
    const std::filesystem::path root = quillora::LibraryStore::defaultRoot();
    const quillora::InstanceLock lock(root);
    if (lock.state() == quillora::InstanceLock::State::Failed) {
        std::fprintf(stderr, "quillora: %s\n", lock.error().c_str());
        return 1;
    }
    quillora::Start start;
    start.argc = argc;
    start.argv = argv;
    start.lock = &lock;
    start.root = root;
    if (lock.acquired()) start.libraryLoad = std::make_shared<quillora::LibraryLoad>(root);

    // Found through this executable's run path; never closed, the process ends with it.
    void* module = ::dlopen(QUILLORA_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
    const auto run = module ? reinterpret_cast<quillora::RunFunction>(::dlsym(module, quillora::kRunFunction)) : nullptr;
    if (!run) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "quillora: the application could not be loaded (%s).\n", why ? why : QUILLORA_WINDOW_MODULE);
        return 1;
    }
    return run(start);
}
