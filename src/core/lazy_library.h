#pragma once
// A shared library opened on first use, and its functions called through it. Linked directly,
// a library and the ones it needs are loaded and relocated before the window can show, on every
// start, though most starts never use it; opened here, the cost moves to the first use.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quillora {

// The library could not be opened, or lacks a function. what() is the loader's own reason.
class LibraryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LazyLibrary {
public:
    // Throws the caller's own error for `reason`, for a feature whose errors are of one type.
    using Failure = void (*)(const std::string& reason);

    // `soname`: the file name the program was built against ("libpulse.so.0"). The functions
    // of the libraries it needs are found through it as well. Without `failure`, what cannot be
    // opened or found throws LibraryUnavailable.
    explicit constexpr LazyLibrary(const char* soname, Failure failure = nullptr)
        : soname_(soname), failure_(failure) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    const char* soname() const { return soname_; }

    // Opens the library once for the whole process (later calls return at once; it is never
    // closed). Throws when it cannot be opened, on every call.
    void load();

    // The function `name`, opening the library first if needed. Throws when either is missing.
    void* resolve(const char* name);

    // Names (separated by ':') in QUILLORA_REFUSE_LIBRARIES are refused as if missing: the way
    // to see a feature's failure when its library is absent.
    static constexpr const char* kRefuseVariable = "QUILLORA_REFUSE_LIBRARIES";

private:
    [[noreturn]] void fail(const std::string& reason) const;

    const char* soname_;
    Failure failure_;
    std::once_flag once_;
    void* handle_ = nullptr;
    std::string error_;  // why it could not be opened; empty when it was
};

// One function of a LazyLibrary: called like it, resolved on the first call.
template <class Signature>
class LazyFunction;

template <class R, class... A>
class LazyFunction<R(A...)> {
public:
    constexpr LazyFunction(LazyLibrary& library, const char* name) : library_(library), name_(name) {}
    LazyFunction(const LazyFunction&) = delete;
    LazyFunction& operator=(const LazyFunction&) = delete;

    R operator()(A... args) const {
        Pointer fn = fn_.load(std::memory_order_acquire);
        if (!fn) {
            fn = reinterpret_cast<Pointer>(library_.resolve(name_));
            fn_.store(fn, std::memory_order_release);
        }
        return fn(args...);
    }

private:
    using Pointer = R (*)(A...);
    LazyLibrary& library_;
    const char* name_;
    mutable std::atomic<Pointer> fn_{nullptr};
};

// C headers may declare their functions noexcept (glibc's do); they are called the same way.
template <class R, class... A>
class LazyFunction<R(A...) noexcept> : public LazyFunction<R(A...)> {
public:
    using LazyFunction<R(A...)>::LazyFunction;
};

}  // namespace quillora

// Declares `name` (a function of the C library's headers, with its exact type) in the current
// namespace as a LazyFunction of `library`.
#define QUILLORA_LAZY_FUNCTION(library, name) \
    inline constinit ::quillora::LazyFunction<decltype(::name)> name { library, #name }
