#include "platform/local_language_model.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/task.h"

namespace quillora {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Kind = GenerationError::Kind;
using namespace std::chrono_literals;

const char* const kNotHere = "the language model address is not on this computer";

// Where to connect: a numeric loopback address, so nothing re-resolves the name later.
struct Endpoint {
    std::string ip;
    int port = 80;
    std::string base;  // path prefix, such as "/v1"
    std::string host;  // the Host header, as written in the address
};

std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return s;
}

bool isLoopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        return (addr >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// Parses "http://host[:port][/path]" and checks that every address of the host is loopback.
Endpoint resolveLocal(const std::string& url) {
    const std::string scheme = "http://";
    if (lowerAscii(url.substr(0, scheme.size())) != scheme) throw GenerationError(Kind::notOnThisComputer, kNotHere);
    std::string rest = url.substr(scheme.size());
    std::size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    if (path.find_first_of("?#") != std::string::npos || authority.find('@') != std::string::npos)
        throw GenerationError(Kind::notOnThisComputer, kNotHere);
    while (!path.empty() && path.back() == '/') path.pop_back();

    std::string host, port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) throw GenerationError(Kind::notOnThisComputer, kNotHere);
        host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw GenerationError(Kind::notOnThisComputer, kNotHere);
            port = after.substr(1);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    Endpoint ep;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw GenerationError(Kind::notOnThisComputer, kNotHere);
        ep.port = std::stoi(port);
        if (ep.port < 1 || ep.port > 65535) throw GenerationError(Kind::notOnThisComputer, kNotHere);
    }
    if (host.empty()) throw GenerationError(Kind::notOnThisComputer, kNotHere);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        throw GenerationError(Kind::notOnThisComputer, kNotHere);
    bool allLocal = true;
    for (addrinfo* a = found; a; a = a->ai_next) allLocal = allLocal && isLoopback(a->ai_addr);
    char numeric[NI_MAXHOST] = {};
    int named = getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    if (!allLocal || named != 0) throw GenerationError(Kind::notOnThisComputer, kNotHere);
    ep.ip = numeric;
    ep.base = path;
    ep.host = authority;
    return ep;
}

struct Reply {
    int status = 0;
    std::string body;
};

Reply send(const Endpoint& ep, std::chrono::milliseconds connectTimeout, std::chrono::milliseconds answerTimeout,
           const std::string& path, const std::string* body, const std::stop_token& stop) {
    throwIfCancelled(stop);
    httplib::Client client(ep.ip, ep.port);
    client.set_connection_timeout(connectTimeout);
    client.set_read_timeout(answerTimeout);
    client.set_write_timeout(30s);
    client.set_keep_alive(false);
    client.set_follow_location(false);
    httplib::Headers headers{{"Host", ep.host}, {"Accept", "application/json"}};
    // The client can only be stopped once its socket is open, so a stop that comes earlier is
    // repeated until the request has returned.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(mutex);
        wake.notify_all();
    });
    std::jthread watcher([&](std::stop_token done) {
        std::unique_lock lock(mutex);
        if (!wake.wait(lock, done, [&] { return stop.stop_requested(); })) return;
        while (!done.stop_requested()) {
            client.stop();
            wake.wait_for(lock, done, 10ms, [] { return false; });
        }
    });
    auto started = std::chrono::steady_clock::now();
    httplib::Result result = body ? client.Post(path, headers, *body, "application/json") : client.Get(path, headers);
    watcher.request_stop();
    watcher.join();
    throwIfCancelled(stop);
    if (!result) {
        auto error = result.error();
        if (error == httplib::Error::Connection || error == httplib::Error::ConnectionTimeout)
            throw GenerationError(Kind::unreachable, "no language model server answered on this computer");
        // A read that ran into the answer timeout; anything shorter is a broken-off answer.
        if (std::chrono::steady_clock::now() - started >= answerTimeout - 20ms)
            throw GenerationError(Kind::timedOut, "the language model did not answer in time");
        throw GenerationError(Kind::badAnswer, "the language model server broke off its answer");
    }
    return Reply{result->status, std::move(result->body)};
}

// Collects the words of a server's error answer (OpenAI, llama.cpp and Ollama shapes).
std::string errorText(const std::string& body) {
    json e = json::parse(body, nullptr, false);
    std::string text;
    auto add = [&text](const json& v) {
        if (v.is_string()) text += v.get<std::string>() + " ";
    };
    if (e.is_object()) {
        const json& err = e.contains("error") ? e["error"] : e;
        add(err);
        if (err.is_object())
            for (const char* key : {"message", "type", "code"})
                if (err.contains(key)) add(err[key]);
        if (e.contains("message")) add(e["message"]);
        if (e.contains("detail")) add(e["detail"]);
    }
    return lowerAscii(text);
}

bool mentionsContextOverflow(const std::string& text) {
    bool context = text.find("context") != std::string::npos;
    for (const char* word : {"exceed", "length", "too long", "too large", "maximum", "overflow"})
        if (context && text.find(word) != std::string::npos) return true;
    return text.find("prompt is too long") != std::string::npos || text.find("too many tokens") != std::string::npos;
}

[[noreturn]] void failFromStatus(const Reply& reply) {
    std::string text = errorText(reply.body);
    if (mentionsContextOverflow(text))
        throw GenerationError(Kind::exceededContextWindowSize, "the text is too long for the language model");
    if (reply.status == 503) throw GenerationError(Kind::notReady, "the local language model is still loading");
    throw GenerationError(Kind::serverError,
                          "the language model server reported an error (HTTP " + std::to_string(reply.status) + ")");
}

json parseObject(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (!value.is_object())
        throw GenerationError(Kind::badAnswer, "the language model server gave an answer that could not be read");
    return value;
}

template <class Json>
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

LocalLanguageModel::Config LocalLanguageModel::configFromEnvironment() {
    Config config;
    if (const char* url = std::getenv("QUILLORA_MODEL_URL"); url && *url) config.url = url;
    if (const char* model = std::getenv("QUILLORA_MODEL"); model && *model) config.model = model;
    return config;
}

LocalLanguageModel::LocalLanguageModel(Config config) : config_(std::move(config)) {}

std::string LocalLanguageModel::modelName(std::stop_token stop) {
    if (config_.model) return *config_.model;
    if (listedModel_) return *listedModel_;
    Endpoint ep = resolveLocal(config_.url);
    Reply reply = send(ep, config_.connectTimeout, config_.answerTimeout, ep.base + "/models", nullptr, stop);
    if (reply.status != 200) failFromStatus(reply);
    json list = parseObject(reply.body);
    if (!list.contains("data") || !list["data"].is_array())
        throw GenerationError(Kind::badAnswer, "the language model server gave an answer that could not be read");
    for (const json& model : list["data"])
        if (model.is_object() && model.contains("id") && model["id"].is_string()) {
            listedModel_ = model["id"].get<std::string>();
            return *listedModel_;
        }
    throw GenerationError(Kind::notReady, "the language model server lists no model yet");
}

json LocalLanguageModel::chat(ordered_json request, std::stop_token stop) {
    Endpoint ep = resolveLocal(config_.url);
    request["model"] = modelName(stop);
    request["max_tokens"] = config_.maxTokens;
    request["stream"] = false;
    std::string body = dump(request);
    Reply reply = send(ep, config_.connectTimeout, config_.answerTimeout, ep.base + "/chat/completions", &body, stop);
    if (reply.status != 200) failFromStatus(reply);
    json answer = parseObject(reply.body);
    if (!answer.contains("choices") || !answer["choices"].is_array() || answer["choices"].empty() ||
        !answer["choices"][0].is_object())
        throw GenerationError(Kind::badAnswer, "the language model server gave an answer that could not be read");
    json choice = answer["choices"][0];
    json message = choice.contains("message") && choice["message"].is_object() ? choice["message"] : json::object();
    std::string finish = choice.contains("finish_reason") && choice["finish_reason"].is_string()
                             ? choice["finish_reason"].get<std::string>()
                             : "";
    bool refused = message.contains("refusal") && message["refusal"].is_string() &&
                   !message["refusal"].get<std::string>().empty();
    if (finish == "content_filter" || refused)
        throw GenerationError(Kind::refusal, "the language model declined to answer");
    if (!message.contains("content") || !message["content"].is_string())
        throw GenerationError(Kind::badAnswer, "the language model server gave an answer that could not be read");
    return choice;
}

std::string LocalLanguageModel::respond(const std::string& instructions, const std::string& prompt,
                                        std::stop_token stop) {
    ordered_json request = {{"messages", ordered_json::array({{{"role", "system"}, {"content", instructions}},
                                              {{"role", "user"}, {"content", prompt}}})}};
    return chat(std::move(request), stop)["message"]["content"].get<std::string>();
}

json LocalLanguageModel::respondStructured(const std::string& instructions, const std::string& prompt,
                                           const std::string& schemaName, const ordered_json& schema, bool schemaInPrompt,
                                           std::stop_token stop) {
    std::string user = prompt;
    if (schemaInPrompt) user += "\n\nAnswer with JSON that follows this schema:\n" + dump(schema);
    ordered_json request = {
        {"messages",
         ordered_json::array({{{"role", "system"}, {"content", instructions}}, {{"role", "user"}, {"content", user}}})},
        {"response_format",
         {{"type", "json_schema"}, {"json_schema", {{"name", schemaName}, {"strict", true}, {"schema", schema}}}}}};
    json choice = chat(std::move(request), stop);
    if (choice.contains("finish_reason") && choice["finish_reason"] == "length")
        throw GenerationError(Kind::badAnswer, "the language model's answer was cut off");
    return parseObject(choice["message"]["content"].get<std::string>());
}

LanguageModelStatus LocalLanguageModel::probe(std::stop_token stop) {
    try {
        Endpoint ep = resolveLocal(config_.url);
        Reply reply = send(ep, config_.connectTimeout, std::min<std::chrono::milliseconds>(config_.answerTimeout, 10s),
                           ep.base + "/models", nullptr, stop);
        if (reply.status == 503) return LanguageModelStatus::notReady;
        if (reply.status != 200) return LanguageModelStatus::unavailable;
        json list = json::parse(reply.body, nullptr, false);
        if (!list.is_object() || !list.contains("data") || !list["data"].is_array())
            return LanguageModelStatus::unavailable;
        return list["data"].empty() ? LanguageModelStatus::notReady : LanguageModelStatus::available;
    } catch (const GenerationError& e) {
        switch (e.kind()) {
            case Kind::notOnThisComputer: return LanguageModelStatus::notOnThisComputer;
            case Kind::unreachable: return LanguageModelStatus::noServer;
            default: return LanguageModelStatus::unavailable;
        }
    } catch (const Cancelled&) {
        return LanguageModelStatus::unknown;
    } catch (const std::exception&) {
        return LanguageModelStatus::unavailable;
    }
}

}  // namespace quillora
