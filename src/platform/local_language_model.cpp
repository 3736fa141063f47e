/*
 * Talks to a language model server over HTTP on loopback addresses and turns its answers into
 * text, JSON or a status. The configured URL is parsed into an Endpoint, which refuses anything
 * that is not on this computer, and send() then tries the endpoint's addresses in turn under one
 * deadline. Both kinds of response go through chat(), which first settles the model's name, asking
 * the server if need be. Failures leave as GenerationError and cancellation as Cancelled, except
 * from probe(), which turns them into a status.
 */
#include "platform/local_language_model.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/lazy_library.h"
#include "platform/http_exchange.h"
#include "platform/task.h"

namespace quillora {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Kind = GenerationError::Kind;
using namespace std::chrono_literals;

const char* const kNotHere = "the language model address is not on this computer";

// Where to connect: numeric loopback addresses only, so nothing ever resolves a name.
struct Endpoint {
    std::vector<std::string> ips;  // tried in order while nothing listens
    int port = 80;
    std::string base;  // path prefix, such as "/v1"
    std::string host;  // the Host header, as written in the address
};

// Changes A to Z only, whatever the locale; bytes of multi-byte characters stay as they are.
std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return s;
}

bool isLoopbackV4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool isLoopbackV6(const std::string& text) {
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// Parses "http://host[:port][/path]". The host must be a literal loopback address or
// "localhost"; anything else is refused from the text alone.
std::optional<Endpoint> localEndpoint(const std::string& url) {
    const std::string scheme = "http://";
    if (lowerAscii(url.substr(0, scheme.size())) != scheme) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    std::size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    // Text before an '@' is user information, so "localhost@other" would really name the host
    // "other". A query or fragment is refused because the API's paths are appended to the base.
    if (path.find_first_of("?#") != std::string::npos || authority.find('@') != std::string::npos)
        return std::nullopt;
    while (!path.empty() && path.back() == '/') path.pop_back();

    Endpoint ep;
    std::string host, port;
    // An IPv6 address has colons of its own, so brackets must mark where it ends. The address to
    // connect to is kept without them, the Host header with them.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        if (!isLoopbackV6(host)) return std::nullopt;
        ep.ips = {host};
    } else {
        std::size_t colon = authority.rfind(':');
        // Without a colon this takes the whole authority. An IPv6 address without brackets fails
        // below: "::1" splits into the host ":" and the port "1".
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
        // "localhost" is never looked up but stands for both loopback addresses, so a server that
        // listens on IPv6 alone is found at the second try.
        if (isLoopbackV4(host)) ep.ips = {host};
        else if (lowerAscii(host) == "localhost") ep.ips = {"127.0.0.1", "::1"};
        else return std::nullopt;
    }
    if (!port.empty()) {
        // Five digits at most keep stoi from overflowing; 99999 gets through here and is refused
        // by the range below. An empty port, as in "localhost:", leaves 80.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        ep.port = std::stoi(port);
        if (ep.port < 1 || ep.port > 65535) return std::nullopt;
    }
    ep.base = path;
    ep.host = authority;
    return ep;
}

Endpoint endpointOrRefuse(const std::string& url) {
    std::optional<Endpoint> ep = localEndpoint(url);
    if (!ep) throw GenerationError(Kind::notOnThisComputer, kNotHere);
    return std::move(*ep);
}

// `connect` applies to each address tried, while `answer` is shared by all of them.
struct Limits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds answer;  // the whole exchange
    std::size_t bytes;                 // of the answer's body
};

struct Reply {
    int status = 0;
    std::string body;
};

// One exchange with one address; none when nothing listens there.
std::optional<Reply> exchange(const std::string& ip, const Endpoint& ep, const Limits& limits,
                              std::chrono::steady_clock::time_point deadline, const std::string& path,
                              const std::string* body, const std::stop_token& stop) {
    http::Exchange x;
    x.ip = ip;
    x.port = ep.port;
    x.host = ep.host;
    x.path = path;
    x.body = body;
    x.connectTimeout = limits.connect;
    x.deadline = deadline;
    x.maxBytes = limits.bytes;
    http::Outcome outcome;
    try {
        outcome = http::exchange(x, stop);
    } catch (const LibraryUnavailable& e) {
        throw GenerationError(Kind::unreachable, std::string("the HTTP library could not be loaded (") + e.what() + ")");
    }
    switch (outcome.kind) {
        case http::Outcome::Kind::answered:
            return Reply{outcome.status, std::move(outcome.body)};
        // The only outcome that lets send() go on to the next address; every other failure throws
        // and ends the request.
        case http::Outcome::Kind::nothingListens:
            return std::nullopt;
        case http::Outcome::Kind::cancelled:
            throw Cancelled{};
        case http::Outcome::Kind::tooLarge:
            throw GenerationError(Kind::badAnswer, "the language model's answer was too large");
        case http::Outcome::Kind::timedOut:
            throw GenerationError(Kind::timedOut, "the language model did not answer in time");
        case http::Outcome::Kind::brokenOff:
            break;
    }
    throw GenerationError(Kind::badAnswer, "the language model server broke off its answer");
}

Reply send(const Endpoint& ep, const Limits& limits, const std::string& path, const std::string* body,
           const std::stop_token& stop) {
    throwIfCancelled(stop);
    // Taken once, before the loop: with a limit of 10 s, a first address that uses up 2 s leaves 8
    // s for the second.
    const auto deadline = std::chrono::steady_clock::now() + limits.answer;
    for (const std::string& ip : ep.ips)
        if (std::optional<Reply> reply = exchange(ip, ep, limits, deadline, path, body, stop)) return std::move(*reply);
    throw GenerationError(Kind::unreachable, "no language model server answered on this computer");
}

// Deeper than any answer of this API; the parsed tree is walked recursively (comparing,
// copying, printing), so a deeper one could exhaust the stack.
constexpr int kMaxNesting = 64;

// Whether the brackets of a JSON text, outside its strings, nest no deeper than kMaxNesting.
bool shallowEnough(std::string_view text) {
    // A single pass without recursion, so the check itself cannot exhaust the stack. It does not
    // test whether brackets match, as the parser refuses such text afterwards.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets after it are still not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) return false;
        } else if (c == '}' || c == ']') --depth;
    }
    return true;
}

// A parsed answer, or a discarded value when it is not JSON or nests too deeply.
json parseAnswer(std::string_view text) {
    if (!shallowEnough(text)) return json(json::value_t::discarded);
    // With exceptions turned off, the parser reports bad text as a discarded value, which is
    // neither an object nor an array.
    return json::parse(text, nullptr, false);
}

// Collects the words of a server's error answer (OpenAI, llama.cpp and Ollama shapes).
std::string errorText(const std::string& body) {
    const json e = parseAnswer(body);
    std::string text;
    auto add = [&text](const json& v) {
        if (v.is_string()) text += v.get<std::string>() + " ";
    };
    if (e.is_object()) {
        // Without an "error" member the answer itself is searched, so its message may be added
        // twice; that does no harm, as the text is only searched for words.
        // {"error":{"message":"Too long","code":400}} gives "too long ", the number being skipped.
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

// Expects lower-case text, as errorText() returns it. "maximum context length is 4096" matches,
// "context not found" does not: "context" needs one of the other words beside it. The two phrases
// at the end count on their own.
bool mentionsContextOverflow(const std::string& text) {
    bool context = text.find("context") != std::string::npos;
    for (const char* word : {"exceed", "length", "too long", "too large", "maximum", "overflow"})
        if (context && text.find(word) != std::string::npos) return true;
    return text.find("prompt is too long") != std::string::npos || text.find("too many tokens") != std::string::npos;
}

[[noreturn]] void failFromStatus(const Reply& reply) {
    std::string text = errorText(reply.body);
    // Looked at before the status, because an overflow is known by its words whatever status it
    // comes with. A body that is not JSON yields no words, and the status alone decides.
    if (mentionsContextOverflow(text))
        throw GenerationError(Kind::exceededContextWindowSize, "the text is too long for the language model");
    if (reply.status == 503) throw GenerationError(Kind::notReady, "the local language model is still loading");
    throw GenerationError(Kind::serverError,
                          "the language model server reported an error (HTTP " + std::to_string(reply.status) + ")");
}

json parseObject(std::string_view text) {
    json value = parseAnswer(text);
    // Covers text that is not JSON, text nested too deeply and JSON of another type, such as a
    // bare array.
    if (!value.is_object())
        throw GenerationError(Kind::badAnswer, "the language model server gave an answer that could not be read");
    return value;
}

template <class Json>
std::string dump(const Json& value) {
    // Writes compact JSON on one line. Bytes that are not valid UTF-8 become the replacement
    // character; by default the library would throw on them.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

LocalLanguageModel::Config LocalLanguageModel::configFromEnvironment() {
    Config config;
    // A variable that is set but empty counts as unset, and the default stays.
    if (const char* url = std::getenv("QUILLORA_MODEL_URL"); url && *url) config.url = url;
    if (const char* model = std::getenv("QUILLORA_MODEL"); model && *model) config.model = model;
    return config;
}

LocalLanguageModel::LocalLanguageModel(Config config) : config_(std::move(config)) {}

bool LocalLanguageModel::isOnThisComputer(const std::string& url) { return localEndpoint(url).has_value(); }

std::string LocalLanguageModel::modelName(std::stop_token stop) {
    // A configured name wins, then the one remembered from an earlier call; only then is the
    // server asked. Only a name that was found is remembered, so after a failure the next call
    // asks again.
    if (config_.model) return *config_.model;
    if (listedModel_) return *listedModel_;
    Endpoint ep = endpointOrRefuse(config_.url);
    Reply reply = send(ep, {config_.connectTimeout, config_.answerTimeout, config_.maxAnswerBytes},
                       ep.base + "/models", nullptr, stop);
    if (reply.status != 200) failFromStatus(reply);
    const json list = parseObject(reply.body);
    auto data = list.find("data");
    if (data == list.end() || !data->is_array())
        throw GenerationError(Kind::badAnswer, "the language model server gave an answer that could not be read");
    // Takes the first entry that has a string id and passes over the rest. model.end() stands for
    // "none" in both cases, since iterators may be compared only within the same value.
    for (const json& model : *data)
        if (auto id = model.is_object() ? model.find("id") : model.end(); id != model.end() && id->is_string()) {
            listedModel_ = id->get<std::string>();
            return *listedModel_;
        }
    throw GenerationError(Kind::notReady, "the language model server lists no model yet");
}

LocalLanguageModel::Choice LocalLanguageModel::chat(ordered_json request, std::stop_token stop) {
    Endpoint ep = endpointOrRefuse(config_.url);
    // This may cost an exchange of its own with its own deadline, so a first call can take up to
    // twice answerTimeout.
    request["model"] = modelName(stop);
    request["max_tokens"] = config_.maxTokens;
    // The reply is parsed as one JSON object, which a streamed answer would not be.
    request["stream"] = false;
    std::string body = dump(request);
    Reply reply = send(ep, {config_.connectTimeout, config_.answerTimeout, config_.maxAnswerBytes},
                       ep.base + "/chat/completions", &body, stop);
    if (reply.status != 200) failFromStatus(reply);
    const json answer = parseObject(reply.body);
    const auto unreadable = [] {
        return GenerationError(Kind::badAnswer, "the language model server gave an answer that could not be read");
    };
    // Only references into the parsed answer and the texts taken from it: nothing is copied.
    auto choices = answer.find("choices");
    // The order counts: front() may be called only on an array that is known not to be empty.
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
        throw unreadable();
    const json& choice = choices->front();
    // Gives a pointer into `answer`, or null when the member is missing or not a string, such as a
    // null finish_reason. The pointers hold only as long as `answer` does.
    auto text = [](const json& object, const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto message = choice.find("message");
    const bool hasMessage = message != choice.end() && message->is_object();
    const std::string* finish = text(choice, "finish_reason");
    const std::string* refusal = hasMessage ? text(*message, "refusal") : nullptr;
    // Checked before the content, because a refusal may come without any, and would then be
    // reported as an unreadable answer.
    if ((finish && *finish == "content_filter") || (refusal && !refusal->empty()))
        throw GenerationError(Kind::refusal, "the language model declined to answer");
    const std::string* content = hasMessage ? text(*message, "content") : nullptr;
    // An empty text is a valid answer; only a missing one, or one that is not a string, is an
    // error.
    if (!content) throw unreadable();
    return Choice{*content, finish ? *finish : ""};
}

std::string LocalLanguageModel::respond(const std::string& instructions, const std::string& prompt,
                                        std::stop_token stop) {
    // Only the content is passed on. The finish reason is not looked at, so a text that stopped at
    // the token limit is returned as far as it got.
    ordered_json request = {{"messages", ordered_json::array({{{"role", "system"}, {"content", instructions}},
                                              {{"role", "user"}, {"content", prompt}}})}};
    return chat(std::move(request), stop).content;
}

json LocalLanguageModel::respondStructured(const std::string& instructions, const std::string& prompt,
                                           const std::string& schemaName, const ordered_json& schema, bool schemaInPrompt,
                                           std::stop_token stop) {
    std::string user = prompt;
    // The schema then goes out twice, here as text for the model to read and below as the response
    // format. ordered_json keeps its members in the order they were given.
    if (schemaInPrompt) user += "\n\nAnswer with JSON that follows this schema:\n" + dump(schema);
    ordered_json request = {
        {"messages",
         ordered_json::array({{{"role", "system"}, {"content", instructions}}, {{"role", "user"}, {"content", user}}})},
        {"response_format",
         {{"type", "json_schema"}, {"json_schema", {{"name", schemaName}, {"strict", true}, {"schema", schema}}}}}};
    Choice choice = chat(std::move(request), stop);
    // Checked before parsing: JSON that was cut off would fail there too, but with an error that
    // hides the cause.
    if (choice.finish == "length") throw GenerationError(Kind::badAnswer, "the language model's answer was cut off");
    // Makes sure only that the answer is a JSON object. Whether it follows the schema is not
    // checked here, so callers must expect missing or mistyped members.
    return parseObject(choice.content);
}

LanguageModelStatus LocalLanguageModel::probe(std::stop_token stop) {
    try {
        Endpoint ep = endpointOrRefuse(config_.url);
        // A probe waits 10 s at most: an answerTimeout of 60 s is cut to 10 s, one of 5 s stays.
        Reply reply = send(ep,
                           {config_.connectTimeout, std::min<std::chrono::milliseconds>(config_.answerTimeout, 10s),
                            config_.maxAnswerBytes},
                           ep.base + "/models", nullptr, stop);
        if (reply.status == 503) return LanguageModelStatus::notReady;
        if (reply.status != 200) return LanguageModelStatus::unavailable;
        const json list = parseAnswer(reply.body);
        // Both branches give iterators of `list`, so the comparison below is valid even when the
        // answer was not an object.
        auto data = list.is_object() ? list.find("data") : list.end();
        if (data == list.end() || !data->is_array()) return LanguageModelStatus::unavailable;
        // A server that answers but lists no model is taken as still getting ready. Whether a
        // configured model is in the list is not looked at.
        return data->empty() ? LanguageModelStatus::notReady : LanguageModelStatus::available;
    } catch (const GenerationError& e) {
        // Time-outs and answers that were too large or broken off fall to the default: something
        // accepted the connection but is of no use now.
        switch (e.kind()) {
            case Kind::notOnThisComputer: return LanguageModelStatus::notOnThisComputer;
            case Kind::unreachable: return LanguageModelStatus::noServer;
            default: return LanguageModelStatus::unavailable;
        }
    } catch (const Cancelled&) {
        // A cancelled check has learned nothing about the server.
        return LanguageModelStatus::unknown;
    } catch (const std::exception&) {
        // The probe's thread catches nothing itself, so an exception that got out of here would
        // end the process.
        return LanguageModelStatus::unavailable;
    }
}

}  // namespace quillora
