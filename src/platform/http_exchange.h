#pragma once
// One HTTP exchange with a server on this computer. The HTTP library lives in a module of its
// own (libquillora_http.so), opened on the first exchange: linked directly, it and the TLS and
// compression libraries it needs would be loaded and relocated at every start, for the
// summaries alone.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace quillora::http {

struct Exchange {
    std::string ip;  // numeric
    int port = 80;
    std::string host;  // the Host header
    std::string path;
    const std::string* body = nullptr;  // POSTed as JSON when set, else a GET
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::steady_clock::time_point deadline;  // of the whole exchange
    std::size_t maxBytes = 0;                        // of the answer's body
};

struct Outcome {
    enum class Kind {
        answered,        // `status` and `body` hold the answer
        nothingListens,  // nothing accepted the connection
        cancelled,       // the stop token was triggered
        tooLarge,        // the body would pass maxBytes
        timedOut,        // the deadline passed
        brokenOff,       // the server broke off its answer
    };
    Kind kind = Kind::brokenOff;
    int status = 0;
    std::string body;
};

// Throws LibraryUnavailable (core/lazy_library.h) when the module cannot be opened.
Outcome exchange(const Exchange& exchange, const std::stop_token& stop);

// Opens the module now, on the calling thread; throws as exchange() does. The TLS library the
// HTTP library needs starts up as it opens and registers its own clean-up at exit: that start-up
// must not run on a thread that may still be running while the process ends (it crashes there).
// Whoever starts such a thread opens the module first.
void open();

// The module's entry (never throws).
using ExchangeFunction = void (*)(const Exchange&, const std::stop_token&, Outcome&) noexcept;
inline constexpr const char* kModule = "libquillora_http.so";
inline constexpr const char* kExchangeFunction = "quillora_http_exchange";

}  // namespace quillora::http
