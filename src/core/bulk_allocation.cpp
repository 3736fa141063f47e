#include "core/bulk_allocation.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define QUILLORA_GLIBC_HEAPS 1
#endif

namespace quillora::BulkAllocation {

#ifdef QUILLORA_GLIBC_HEAPS
namespace {

// glibc gives each thread its own heap, a reservation of this size aligned to it.
constexpr std::uintptr_t kThreadHeapSize = std::uintptr_t{64} << 20;
constexpr int kDefaultTopPad = 128 * 1024;

std::mutex lock;
int scopes = 0;

}  // namespace

Scope::Scope() {
    std::lock_guard guard(lock);
    // A heap made now is writable in full at once, instead of page by page at its end.
    if (scopes++ == 0) mallopt(M_TOP_PAD, static_cast<int>(kThreadHeapSize));
}

Scope::~Scope() {
    std::lock_guard guard(lock);
    if (--scopes == 0) mallopt(M_TOP_PAD, kDefaultTopPad);
}

void prepareThisThread() {
    void* probe = std::malloc(1);
    const auto address = reinterpret_cast<std::uintptr_t>(probe);
    // The main thread's heap lies below the program break and is not one of these reservations.
    if (probe && address >= reinterpret_cast<std::uintptr_t>(::sbrk(0))) {
        const std::uintptr_t base = address & ~(kThreadHeapSize - 1);
        ::madvise(reinterpret_cast<void*>(base), kThreadHeapSize, MADV_HUGEPAGE);  // a hint; failure is fine
    }
    std::free(probe);
}

#else

Scope::Scope() {}
Scope::~Scope() {}
void prepareThisThread() {}

#endif

}  // namespace quillora::BulkAllocation
