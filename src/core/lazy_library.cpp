/*
 * Opens a shared library at most once and finds functions in it by name. Each lookup runs load()
 * first, and every failure ends in fail(), which does not return.
 */
#include "core/lazy_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>

namespace quillora {
namespace {

bool refused(std::string_view soname) {
    const char* list = std::getenv(LazyLibrary::kRefuseVariable);
    if (!list) return false;
    // Whole entries are compared: for "a.so:b.so" the first round tests "a.so", then drops it with
    // its colon.
    for (std::string_view rest = list; !rest.empty();) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == soname) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

void LazyLibrary::load() {
    std::call_once(once_, [this] {
        if (refused(soname_)) {
            error_ = std::string(soname_) + ": refused by " + kRefuseVariable;
            return;
        }
        handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = ::dlerror();
            error_ = why ? why : std::string(soname_) + ": cannot be opened";
        }
    });
    // A failed open is not retried; later calls skip the lambda and report the stored reason.
    if (!handle_) fail(error_);
}

void* LazyLibrary::resolve(const char* name) {
    load();
    ::dlerror();
    void* fn = ::dlsym(handle_, name);
    if (!fn) fail(std::string(soname_) + ": " + name + " is missing");
    return fn;
}

void LazyLibrary::fail(const std::string& reason) const {
    if (failure_) failure_(reason);
    // Also reached if failure_ returns, which keeps the [[noreturn]] promise.
    throw LibraryUnavailable(reason);
}

}  // namespace quillora
