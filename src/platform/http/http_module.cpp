// The HTTP module (see platform/http_exchange.h): the one place that uses the HTTP library.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http_exchange.h"

namespace {

using namespace std::chrono_literals;
using quillora::http::Exchange;
using quillora::http::Outcome;

// The length the server declares, or none when the header is missing, is not a plain number to its
// last character ("12abc") or overflows 64 bits. With none, only the count kept while receiving
// bounds the body.
std::optional<std::uint64_t> contentLength(const httplib::Response& res) {
    if (!res.has_header("Content-Length")) return std::nullopt;
    std::string text = res.get_header_value("Content-Length");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void run(const Exchange& x, const std::stop_token& stop, Outcome& outcome) {
    using std::chrono::steady_clock;
    // Never less than 1 ms, so a deadline that has already passed does not yield a zero or
    // negative timeout.
    auto remaining = [&] {
        return std::max<std::chrono::milliseconds>(
            1ms, std::chrono::duration_cast<std::chrono::milliseconds>(x.deadline - steady_clock::now()));
    };
    httplib::Client client(x.ip, x.port);
    client.set_connection_timeout(std::min(x.connectTimeout, remaining()));
    // The library's timeouts apply to each read and write alone; the watcher below keeps the
    // deadline of the whole exchange, so these only need to lie beyond it.
    client.set_read_timeout(remaining() + 1s);
    client.set_write_timeout(remaining() + 1s);
    client.set_keep_alive(false);
    // A redirect comes back as the answer itself, so the request is never repeated at an address
    // the server chose.
    client.set_follow_location(false);

    httplib::Request request;
    request.method = x.body ? "POST" : "GET";
    request.path = x.path;
    request.headers = {{"Host", x.host}, {"Accept", "application/json"}};
    if (x.body) {
        request.body = *x.body;
        request.headers.emplace("Content-Type", "application/json");
    }
    std::string received;
    bool tooLarge = false;
    // Refuses a body by its declared length before any of it is read.
    request.response_handler = [&](const httplib::Response& res) {
        if (auto length = contentLength(res); length && *length > x.maxBytes) tooLarge = true;
        return !tooLarge;
    };
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        // `received` never grows past maxBytes, so the subtraction cannot wrap. With maxBytes 100
        // and 90 bytes held, 10 more are taken and 11 are refused.
        if (size > x.maxBytes - received.size()) {
            tooLarge = true;
            return false;
        }
        received.append(data, size);
        return true;
    };

    // The client can only be stopped once its socket is open, so a stop (a cancellation or the
    // deadline) is repeated until the request has returned.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::atomic<bool> expired{false};
    std::stop_callback onStop(stop, [&] {
        // Taking the mutex keeps the wake-up from falling between the watcher's look at the stop
        // token and its going to sleep.
        std::lock_guard lock(mutex);
        wake.notify_all();
    });
    std::jthread watcher([&](std::stop_token done) {
        std::unique_lock lock(mutex);
        // The wait gives false both at the deadline and when the request has returned first; only
        // the former counts as expired.
        if (!wake.wait_until(lock, done, x.deadline, [&] { return stop.stop_requested(); }) && !done.stop_requested())
            expired = true;
        while (!done.stop_requested() && (expired || stop.stop_requested())) {
            client.stop();
            wake.wait_for(lock, done, 10ms, [] { return false; });
        }
    });
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool ok = client.send(request, response, error);
    // Wakes the watcher and waits for it, so that nothing touches `client` or `expired` while the
    // result is worked out.
    watcher.request_stop();
    watcher.join();
    // The order matters: stopping the client or refusing the body also makes send() fail, so these
    // causes are looked at before the library's error. A cancellation wins even over a complete
    // answer.
    if (stop.stop_requested()) {
        outcome.kind = Outcome::Kind::cancelled;
    } else if (tooLarge) {
        outcome.kind = Outcome::Kind::tooLarge;
    } else if (ok) {
        outcome.kind = Outcome::Kind::answered;
        outcome.status = response.status;
        outcome.body = std::move(received);
    } else if (expired || steady_clock::now() >= x.deadline) {
        outcome.kind = Outcome::Kind::timedOut;
    } else if (error == httplib::Error::Connection || error == httplib::Error::ConnectionTimeout) {
        outcome.kind = Outcome::Kind::nothingListens;
    } else {
        outcome.kind = Outcome::Kind::brokenOff;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void quillora_http_exchange(const Exchange& x, const std::stop_token& stop,
                                                                              Outcome& outcome) noexcept {
    // The function is noexcept, so an exception that got out would end the process.
    try {
        run(x, stop, outcome);
    } catch (...) {
        outcome = Outcome{};  // out of memory or a thread that would not start: broken off
    }
}

// The caller finds the function by name and casts it to this type, so a changed signature would
// otherwise go unnoticed.
static_assert(std::is_same_v<decltype(&quillora_http_exchange), quillora::http::ExchangeFunction>);
