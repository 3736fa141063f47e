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
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr int kDefaultTopPad = 128 * 1024;
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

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
    const auto programBreak = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // The main thread's heap lies below the program break and is not one of these reservations.
    // It is left as it is: changing its hints (and finding its untouched part) while the reading
    // threads allocate and fault held the main thread up for up to 18 ms.
    if (probe && address >= programBreak) {
        const std::uintptr_t base = address & ~(kThreadHeapSize - 1);
        // Hints; failure is fine.
        ::madvise(reinterpret_cast<void*>(base), kThreadHeapSize, MADV_HUGEPAGE);
        // The heap's head was written as the heap was made, before the hint above: its first
        // huge page would be faulted in 4 KiB at a time (some 500 faults, each far dearer on a
        // busy virtual machine than the copy that makes it whole now).
        ::madvise(reinterpret_cast<void*>(base), kHugePage, MADV_COLLAPSE);
    }
    std::free(probe);
}

#else

Scope::Scope() {}
Scope::~Scope() {}
void prepareThisThread() {}

#endif

}  // namespace quillora::BulkAllocation
