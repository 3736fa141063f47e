// The Quillora executable: takes the library, starts reading it, then opens the application's
// model part, which makes the application and its model and opens the window part meanwhile.
// The parts bring Qt (dozens of libraries); loading and relocating those takes longer than
// anything else in a start, so it happens on this thread while the library is read on others,
// instead of before main.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/instance_lock.h"
#include "app/library_load.h"
#include "core/library_store.h"
#include "quillora/start.h"

namespace {

// The model part: beside this executable in the build folder, in the program's library folder
// once installed (the install copies this file as it is). Empty when this process cannot tell
// where its executable lies.
std::filesystem::path modelPart() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return {};
    if (std::filesystem::equivalent(folder, QUILLORA_BUILD_FOLDER, ec)) return folder / QUILLORA_MODEL_MODULE;
    return (folder / QUILLORA_INSTALLED_PARTS / QUILLORA_MODEL_MODULE).lexically_normal();
}

}  // namespace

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

    // Never closed, the process ends with it.
    const std::filesystem::path part = modelPart();
    void* module = part.empty() ? nullptr : ::dlopen(part.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto run = module ? reinterpret_cast<quillora::RunFunction>(::dlsym(module, quillora::kRunFunction)) : nullptr;
    if (!run) {
        const char* why = part.empty() ? nullptr : ::dlerror();
        std::fprintf(stderr, "quillora: the application could not be loaded (%s).\n", why ? why : QUILLORA_MODEL_MODULE);
        return 1;
    }
    return run(start);
}
