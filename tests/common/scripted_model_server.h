/*
 * Plays back a queue of handlers over real HTTP, so a client under test meets ordinary answers,
 * errors, slow bodies and broken connections. The listener has its own thread and requests run on
 * the library's workers, so mutex_ guards the script, the recorded requests and the closing flag.
 * A request takes its handler under the lock and runs it after letting go, because the drip() and
 * slow() handlers lock the same mutex to wait. The destructor wakes those waits before it stops
 * the server.
 */
#pragma once
// A chat-completions server on 127.0.0.1 (a free port) that answers from a script, for tests.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::testing {

class ScriptedModelServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // The port is bound before the thread starts, so port() and url() are valid as soon as the
    // constructor returns.
    ScriptedModelServer() {
        server_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                ++modelListings_;
                handler = models_;
            }
            // The handler is given a blank request, not the client's, so it cannot look at headers
            // or parameters.
            if (handler) handler(httplib::Request{}, res);
            else res.set_content(R"({"object":"list","data":[{"id":"test-model","object":"model"}]})",
                                 "application/json");
        });
        server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            Handler next;
            {
                std::lock_guard lock(mutex_);
                // Parsed without exceptions: a body that is not JSON is recorded as a discarded
                // value, so the list still has one entry per chat request, including those the
                // script has no answer for.
                requests_.push_back(nlohmann::json::parse(req.body, nullptr, false));
                if (script_.empty()) {
                    res.status = 500;
                    res.set_content(R"({"error":{"message":"script ran out"}})", "application/json");
                    return;
                }
                // Copied, not moved, since the entry may stay in the queue to answer again.
                next = script_.front();
                // With handlers A and B and repeatLast the answers run A, B, B, B; without it they
                // run A, B and then the 500 above.
                if (script_.size() > 1 || !repeatLast_) script_.pop_front();
            }
            next(req, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that is already listening.
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~ScriptedModelServer() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so a handler that has just checked the flag and is about to wait
            // cannot miss the wake-up. Without it the shutdown would sit out the remaining delay
            // of a slow answer.
            closing_ = true;
        }
        wake_.notify_all();
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    // Answers chat requests in this order; with `repeatLast` the last one answers all the rest.
    void script(std::vector<Handler> handlers, bool repeatLast = false) {
        std::lock_guard lock(mutex_);
        // Replaces whatever is left of an earlier script; requests already recorded stay.
        script_.assign(handlers.begin(), handlers.end());
        repeatLast_ = repeatLast;
    }
    void models(Handler handler) {
        std::lock_guard lock(mutex_);
        models_ = std::move(handler);
    }

    std::vector<nlohmann::json> requests() const {
        // Returns a copy, as workers may still be adding requests while the test reads.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int modelListings() const {
        std::lock_guard lock(mutex_);
        return modelListings_;
    }

    // Handlers for the script.
    static Handler text(std::string content, std::string finish = "stop") {
        return [content, finish](const httplib::Request&, httplib::Response& res) {
            nlohmann::json body = {
                {"id", "x"},
                {"object", "chat.completion"},
                {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}},
                              {"finish_reason", finish}}}}};
            res.set_content(body.dump(), "application/json");
        };
    }
    static Handler structured(const nlohmann::json& value) { return text(value.dump()); }
    static Handler raw(int status, std::string body, std::string type = "application/json") {
        return [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        };
    }
    static Handler contextOverflow() {
        return raw(400, R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})");
    }
    // Promises a long body, sends part of it and closes the connection.
    static Handler brokenOff() {
        return [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
                // The first call sends 18 of the 1000 promised bytes; the next one comes with
                // offset 18, and returning false makes the library give up the response.
                if (offset > 0) return false;
                sink.write(R"({"choices":[{"mess)", 18);
                return true;
            });
        };
    }
    // Sends `body` a byte at a time, one every `interval`, in chunks or with its length declared
    // up front; stops early when the server closes.
    Handler drip(std::string body, std::chrono::milliseconds interval, bool declareLength) {
        // Captures this for the lock and the closing flag, so the handler must not be run once
        // this server is gone.
        return [this, body, interval, declareLength](const httplib::Request&, httplib::Response& res) {
            auto wait = [this, interval] {
                std::unique_lock lock(mutex_);
                // True when the interval has passed and false when the server is closing, which
                // ends the body early. The mutex is released during the wait, so other requests go
                // on.
                return !wake_.wait_for(lock, interval, [this] { return closing_; });
            };
            if (declareLength)
                res.set_content_provider(body.size(), "application/json",
                                         [body, wait](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             // With a declared length the library stops asking
                                             // once the whole body is sent, so no end check is
                                             // needed here. A 20-byte body at 10 ms takes about
                                             // 200 ms.
                                             return wait() && sink.write(body.data() + offset, 1);
                                         });
            else
                res.set_chunked_content_provider(
                    "application/json", [body, wait](std::size_t offset, httplib::DataSink& sink) {
                        // A chunked body has no known length, so its end must be signalled.
                        if (offset >= body.size()) {
                            sink.done();
                            return true;
                        }
                        return wait() && sink.write(body.data() + offset, 1);
                    });
        };
    }
    // Streams `total` bytes of JSON-looking text in chunks without declaring a length; stops
    // early when the client goes away.
    static Handler flood(std::size_t total) {
        return [total](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                // The opening text is 12 bytes and the padding fills the chunk to 65536.
                static const std::string chunk = "{\"choices\":[" + std::string(64 * 1024 - 12, ' ');
                // The last piece is cut to fit: a total of 100000 goes out as 65536 and then 34464
                // bytes, if each write is accepted.
                return sink.write(chunk.data(), std::min(chunk.size(), total - offset));
            });
        };
    }
    // Answers only after `delay` (or when the server closes).
    Handler slow(std::chrono::milliseconds delay, Handler then) {
        return [this, delay, then](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, delay, [this] { return closing_; });
            // Released before the inner handler runs, which may be a drip() or another slow() that
            // takes the same mutex. On closing the inner handler still runs, just sooner.
            lock.unlock();
            then(req, res);
        };
    }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    // Signals closing_, and is waited on with mutex_ held.
    std::condition_variable wake_;
    bool closing_ = false;
    std::deque<Handler> script_;
    bool repeatLast_ = false;
    Handler models_;
    std::vector<nlohmann::json> requests_;
    int modelListings_ = 0;
};

}  // namespace quillora::testing
