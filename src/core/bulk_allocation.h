#pragma once

namespace quillora::BulkAllocation {

// Parsing or indexing a whole library makes millions of small allocations on worker threads;
// faulting their memory in 4 KiB at a time costs more than the work itself. While a Scope is
// alive, heaps of threads that call prepareThisThread() are made whole at once and backed by
// huge pages. Only a hint: where the C library does not allow it, nothing changes.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Call at the start of a worker thread, inside a Scope, before it allocates in bulk.
void prepareThisThread();

}  // namespace quillora::BulkAllocation
