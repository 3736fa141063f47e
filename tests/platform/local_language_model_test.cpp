/*
 * Tests the client of a language model server on this computer, and the probe that watches such a
 * server from its own thread. Most tests start a scripted server in this process, point a client
 * at its address and compare the answer, or the error's sentence, with what the script should lead
 * to. The process's getaddrinfo is replaced by one that records each name before passing the call
 * on, so a test can show that refused addresses cause no lookup. Time limits are kept short, so a
 * client that hangs fails quickly.
 */
#include "platform/local_language_model.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>

#include "common/scripted_model_server.h"
#include "platform/http_exchange.h"
#include "platform/language_model_probe.h"

// Every name this process asks the system resolver for, to show which never reach it.
namespace {
// A static inside a function is built on first use, so a lookup made early in the process already
// finds it ready. The same holds for the list below.
std::mutex& lookupsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::string>& lookups() {
    static std::vector<std::string> names;
    return names;
}
}  // namespace

// Takes the place of the C library's function for callers in this process, notes the name and
// passes the call on unchanged.
extern "C" int getaddrinfo(const char* __restrict name, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict found) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT finds the definition after this one; calling getaddrinfo by name would end in
    // endless recursion.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    // A null name is allowed when only a service is given; there is no name to record then.
    if (name) {
        std::lock_guard lock(lookupsMutex());
        lookups().push_back(name);
    }
    return real(name, service, hints, found);
}

namespace quillora {
namespace {

using testing::ScriptedModelServer;
using namespace std::chrono_literals;

// Sets no model name, 3 seconds to connect, 2 seconds for the answer and 1024 tokens.
LocalLanguageModel::Config configFor(std::string url) {
    return LocalLanguageModel::Config{std::move(url), std::nullopt, 3s, 2s, 1024};
}

TEST(LocalLanguageModel, ProbeClassifiesTheServer) {
    using S = ScriptedModelServer;
    // A null handler leaves the server's own model list in place.
    struct Case {
        const char* name;
        S::Handler models;
        LanguageModelStatus expected;
    };
    // A server that speaks the protocol but has no model yet, by an empty list or a 503, is
    // notReady. An answer that is no model list at all is unavailable.
    const Case cases[] = {
        {"lists a model", nullptr, LanguageModelStatus::available},
        {"lists no model", S::raw(200, R"({"object":"list","data":[]})"), LanguageModelStatus::notReady},
        {"loading", S::raw(503, R"({"error":{"message":"Loading model"}})"), LanguageModelStatus::notReady},
        {"html", S::raw(200, "<html>hello</html>", "text/html"), LanguageModelStatus::unavailable},
        {"not found", S::raw(404, "nope", "text/plain"), LanguageModelStatus::unavailable},
        {"no list", S::raw(200, R"({"models":[]})"), LanguageModelStatus::unavailable},
    };
    for (const auto& c : cases) {
        ScriptedModelServer server;
        if (c.models) server.models(c.models);
        LocalLanguageModel model(configFor(server.url()));
        EXPECT_EQ(model.probe(), c.expected) << c.name;
        // One probe asks once; a failed answer is not retried.
        EXPECT_EQ(server.modelListings(), 1) << c.name;
    }
}

TEST(LocalLanguageModel, ProbeOfAddressesWithoutAServer) {
    std::string closed;
    {
        // The server lives only in this block, so its address was real but nobody listens there
        // afterwards.
        ScriptedModelServer gone;
        closed = gone.url();
    }
    EXPECT_EQ(LocalLanguageModel(configFor(closed)).probe(), LanguageModelStatus::noServer);
    // The second address is an IPv4 address written as IPv6, so the check has to look at the IPv4
    // part inside. Text that is no usable URL gets the same status.
    for (const char* url : {"http://192.0.2.7:11434/v1", "http://[::ffff:8.8.8.8]:80/v1", "not a url", "http://:80/v1"})
        EXPECT_EQ(LocalLanguageModel(configFor(url)).probe(), LanguageModelStatus::notOnThisComputer) << url;
}

// Names given to the resolver that are not numeric addresses, that is, that could become DNS queries.
std::vector<std::string> namesLookedUp() {
    std::lock_guard lock(lookupsMutex());
    std::vector<std::string> names;
    for (const auto& name : lookups()) {
        unsigned char address[sizeof(in6_addr)];
        if (inet_pton(AF_INET, name.c_str(), address) != 1 && inet_pton(AF_INET6, name.c_str(), address) != 1)
            names.push_back(name);
    }
    return names;
}

TEST(LocalLanguageModel, OnlyLoopbackAddressesAndLocalhostWithoutAnyLookup) {
    ScriptedModelServer server;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port + "/v1", true},
        {"http://127.255.0.9:11434/v1", true},
        {"http://localhost:" + port + "/v1", true},
        {"HTTP://LocalHost:" + port + "/v1/", true},
        {"http://[::1]:8080/v1", true},
        {"http://[::ffff:127.0.0.1]/v1", true},
        {"http://example.invalid/v1", false},
        {"http://example.invalid:" + port + "/v1", false},
        {"http://localhost.example.invalid/v1", false},
        {"http://my-laptop.local:11434/v1", false},
        {"http://127.0.0.1.nip.io/v1", false},
        {"http://ip6-localhost/v1", false},  // a loopback name of some systems' hosts file, still a lookup
        {"http://2130706433/v1", false},     // 127.0.0.1 as one number
        {"http://0x7f.0.0.1/v1", false},
        {"http://127.1/v1", false},
        {"http://0.0.0.0:11434/v1", false},
        {"http://[::]:11434/v1", false},
        {"http://[fe80::1%25lo]/v1", false},
        {"http://[::1/v1", false},
        {"http://192.0.2.7:11434/v1", false},
    };
    // Earlier tests in the same process may have left names here.
    lookups().clear();
    for (const auto& c : cases) {
        EXPECT_EQ(LocalLanguageModel::isOnThisComputer(c.url), c.accepted) << c.url;
        const LanguageModelStatus status = LocalLanguageModel(configFor(c.url)).probe();
        // Accepted rows without the server's port may find nobody listening, so only the refusal
        // status is ruled out for them.
        if (c.accepted) EXPECT_NE(status, LanguageModelStatus::notOnThisComputer) << c.url;
        else EXPECT_EQ(status, LanguageModelStatus::notOnThisComputer) << c.url;
    }
    // "localhost" reached the server without a lookup.
    EXPECT_EQ(server.modelListings(), 3);
    EXPECT_EQ(namesLookedUp(), std::vector<std::string>{});
}

TEST(LocalLanguageModel, ConfigFromEnvironment) {
    ::unsetenv("QUILLORA_MODEL_URL");
    ::unsetenv("QUILLORA_MODEL");
    // With both variables unset, the defaults are what is checked here.
    auto config = LocalLanguageModel::configFromEnvironment();
    EXPECT_EQ(config.url, "http://127.0.0.1:11434/v1");
    EXPECT_FALSE(config.model);
    EXPECT_EQ(config.connectTimeout, 3s);
    EXPECT_EQ(config.answerTimeout, 300s);
    EXPECT_EQ(config.maxTokens, 1024);
    ::setenv("QUILLORA_MODEL_URL", "http://[::1]:8080/v1", 1);
    ::setenv("QUILLORA_MODEL", "llama", 1);
    // The environment is read again on each call, so the new values show up without a restart.
    config = LocalLanguageModel::configFromEnvironment();
    EXPECT_EQ(config.url, "http://[::1]:8080/v1");
    EXPECT_EQ(config.model, "llama");
    ::unsetenv("QUILLORA_MODEL_URL");
    ::unsetenv("QUILLORA_MODEL");
}

TEST(LocalLanguageModel, ContextOverflowAnswersAreRecognised) {
    // Servers report an overflow in different shapes: by a type, by a code, or only in the words
    // of an error that is a plain string. All three must lead to the same kind of error.
    const std::string bodies[] = {
        R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})",
        R"({"error":{"message":"This model's maximum context length is 4096 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})",
        R"({"error":"prompt is too long"})",
    };
    for (const auto& body : bodies) {
        ScriptedModelServer server;
        server.script({ScriptedModelServer::raw(400, body)});
        LocalLanguageModel model(configFor(server.url()));
        try {
            model.respond("i", "p");
            // Reached only if respond returned normally; the loop then goes on with the next body.
            ADD_FAILURE() << "no error for " << body;
        } catch (const GenerationError& e) {
            EXPECT_EQ(e.kind(), GenerationError::Kind::exceededContextWindowSize) << body;
            EXPECT_NE(e.debugDescription().find("exceededContextWindowSize"), std::string::npos);
        }
    }
}

TEST(LocalLanguageModel, PlainAnswerAndRequestShape) {
    ScriptedModelServer server;
    server.script({ScriptedModelServer::text("Notes here.")});
    LocalLanguageModel model(configFor(server.url()));
    // Text that is not valid UTF-8 is still sent, with the bad bytes replaced.
    EXPECT_EQ(model.respond("Be brief.", "Part \xFF one"), "Notes here.");
    auto requests = server.requests();
    // An assertion, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["messages"][0], (nlohmann::json{{"role", "system"}, {"content", "Be brief."}}));
    EXPECT_EQ(requests[0]["messages"][1], (nlohmann::json{{"role", "user"}, {"content", "Part \uFFFD one"}}));
    EXPECT_EQ(requests[0]["max_tokens"], 1024);
    EXPECT_EQ(requests[0]["stream"], false);
    // The field is absent from a plain request, not merely empty.
    EXPECT_FALSE(requests[0].contains("response_format"));
}

// Gives balanced brackets, so nested(3) is "[[[]]]": valid JSON whose only difficulty is its
// depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What a call ended with: the answer, or the error's sentence.
std::string outcome(const std::function<std::string()>& call) {
    try {
        // The prefix keeps an answer apart from an error with the same words. Other exception
        // types are not caught and fail the test.
        return "answer: " + call();
    } catch (const GenerationError& e) {
        return e.what();
    }
}

// Puts the same deep value in different places of an answer. Depth must be judged before parsing,
// wherever the value stands, and even when the text that is wanted lies beside it.
TEST(LocalLanguageModel, DeeplyNestedAnswersAreRefusedUnparsed) {
    using S = ScriptedModelServer;
    // At 100,000 levels, code that calls itself once per level could run out of stack.
    const std::string deep = nested(100'000);
    const std::string unreadable = "the language model server gave an answer that could not be read";
    struct Case {
        const char* name;
        S::Handler answer;
        bool structured;
        std::string expected;
    };
    // A deep error body still counts as an HTTP error, told by its status alone. In the row just
    // within the limit, 60 brackets sit inside an object, an array and another object, which makes
    // 63 levels.
    const Case cases[] = {
        {"the whole answer", S::raw(200, deep), false, unreadable},
        {"beside the text",
         S::raw(200, R"({"choices":[{"message":{"role":"assistant","content":"ok","tool_calls":)" + deep + "}}]}"), false,
         unreadable},
        {"inside the choice", S::raw(200, R"({"choices":[{"message":{"content":"ok"},"logprobs":)" + deep + "}]}"),
         false, unreadable},
        {"in the structured text", S::text(R"({"overview":)" + deep + "}"), true, unreadable},
        {"in an error", S::raw(400, R"({"error":)" + deep + "}"), false,
         "the language model server reported an error (HTTP 400)"},
        {"just within the limit",
         S::raw(200, R"({"choices":[{"message":{"content":"ok"},"extra":)" + nested(60) + "}]}"), false, "answer: ok"},
        // Brackets inside strings do not count.
        {"brackets in the text", S::text(std::string(1000, '[')), false, "answer: " + std::string(1000, '[')},
    };
    for (const auto& c : cases) {
        ScriptedModelServer server;
        server.script({c.answer});
        LocalLanguageModel model(configFor(server.url()));
        EXPECT_EQ(outcome([&]() -> std::string {
                      // The structured call returns JSON, so it is dumped to text to fit the same
                      // comparison.
                      if (!c.structured) return model.respond("i", "p");
                      return model.respondStructured("i", "p", "S", nlohmann::ordered_json::object(), false).dump();
                  }),
                  c.expected)
            << c.name;
    }

    // A model list nested too deeply is no list.
    ScriptedModelServer server;
    // Apart from its depth this is a valid list with one model, so a probe that ignored the depth
    // would say available.
    server.models(S::raw(200, R"({"data":[{"id":"m","details":)" + deep + "}]}"));
    EXPECT_EQ(LocalLanguageModel(configFor(server.url())).probe(), LanguageModelStatus::unavailable);
}

// The limit covers the whole answer, not each read. A server that keeps sending a little must not
// be able to extend it.
TEST(LocalLanguageModel, OneDeadlineForTheWholeAnswer) {
    // These are 71 bytes, so at 100 ms each the full answer would take about 7 seconds.
    const std::string answer = R"({"choices":[{"message":{"content":"too slow"},"finish_reason":"stop"}]})";
    struct Case {
        const char* name;
        bool declareLength;
    };
    for (const Case c : {Case{"chunked", false}, Case{"declared length", true}}) {
        ScriptedModelServer server;
        // A byte every 100 ms: no single read ever waits long.
        server.script({server.drip(answer, 100ms, c.declareLength)});
        // The answer may take 1 second here; the server sends roughly ten bytes in that time.
        LocalLanguageModel model(LocalLanguageModel::Config{server.url(), "m", 3s, 1s, 1024});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome([&] { return model.respond("i", "p"); }), "the language model did not answer in time") << c.name;
        const auto took = std::chrono::steady_clock::now() - started;
        // The lower bound shows that the client did use its time; the upper one, far below 7
        // seconds, that it did not wait for the end.
        EXPECT_GE(took, 950ms) << c.name;
        EXPECT_LT(took, 2500ms) << c.name;
    }
}

TEST(LocalLanguageModel, AnswersAreCappedAtFourMebibytes) {
    using S = ScriptedModelServer;
    // 4 shifted left by 20 is 4,194,304 bytes.
    constexpr std::size_t cap = std::size_t{4} << 20;
    // A valid answer of exactly `size` bytes, and its text.
    const std::string head = R"({"choices":[{"message":{"content":")", tail = R"("},"finish_reason":"stop"}]})";
    // The frame around the text takes 35 + 28 = 63 bytes, so an answer of exactly the cap holds
    // 4,194,241 letters. A size below 63 would wrap around, as the subtraction is unsigned.
    auto textOf = [&](std::size_t size) { return std::string(size - head.size() - tail.size(), 'w'); };
    auto answerOf = [&](std::size_t size) { return head + textOf(size) + tail; };
    const std::string tooLarge = "the language model's answer was too large";
    struct Case {
        const char* name;
        S::Handler answer;
        std::string expected;
    };
    // The cap itself is still allowed and one byte more is not. Error pages fall under the same
    // cap, and an answer without a length has to be cut off while it is being read.
    const Case cases[] = {
        {"exactly the cap", S::raw(200, answerOf(cap)), "answer: " + textOf(cap)},
        {"one byte more, length declared", S::raw(200, answerOf(cap + 1)), tooLarge},
        {"an error page over the cap", S::raw(500, std::string(cap + 1, ' ')), tooLarge},
        {"endless, no length", S::flood(std::size_t{1} << 30), tooLarge},
    };
    for (const auto& c : cases) {
        ScriptedModelServer server;
        server.script({c.answer});
        LocalLanguageModel model(configFor(server.url()));
        const std::string got = outcome([&] { return model.respond("i", "p"); });
        EXPECT_EQ(got.size(), c.expected.size()) << c.name;  // no 4 MiB texts in the failure message
        // EXPECT_TRUE on a plain comparison prints only the first 100 characters, where EXPECT_EQ
        // would print both texts.
        EXPECT_TRUE(got == c.expected) << c.name << ": " << got.substr(0, 100);
    }
}

TEST(LanguageModelProbe, AnAddressOffThisComputerIsKnownAtOnce) {
    ScriptedModelServer server;
    // The listing takes 10 seconds, so a status read right after the start cannot come from a
    // finished check.
    server.models(server.slow(10s, ScriptedModelServer::raw(200, R"({"data":[]})")));
    struct Case {
        std::string url;
        LanguageModelStatus first;
    };
    for (const auto& c : {Case{"http://example.invalid:11434/v1", LanguageModelStatus::notOnThisComputer},
                          Case{"http://192.0.2.7/v1", LanguageModelStatus::notOnThisComputer},
                          Case{server.url(), LanguageModelStatus::unknown}}) {
        // The interval of an hour keeps repeated checks out of the test. An address off this
        // computer needs no network to judge, so its status is there at once, while the scripted
        // server's is still unknown.
        auto probe = LanguageModelProbe::forModel(configFor(c.url), 1h);
        EXPECT_EQ(probe->status(), c.first) << c.url;
    }
}

// The probe's thread runs until the process ends; the HTTP module's TLS start-up must not run on
// it (it crashed there when the process ended meanwhile). Its owner opens the module first. An
// address off this computer is never asked, so only the owner can have opened it here.
TEST(LanguageModelProbe, ItsOwnerOpensTheHttpModuleBeforeTheThreadStarts) {
    // With RTLD_NOLOAD, dlopen loads nothing and only tells whether the module is already open. If
    // it is, the check below would prove nothing.
    if (::dlopen(http::kModule, RTLD_NOW | RTLD_NOLOAD))
        GTEST_SKIP() << "an earlier test in this process opened the module";
    auto probe = LanguageModelProbe::forModel(configFor("http://192.0.2.7/v1"), 1h);
    EXPECT_NE(::dlopen(http::kModule, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(probe->status(), LanguageModelStatus::notOnThisComputer);
}

// Drives one probe by hand through refresh() and checks that the listener hears of changes, while
// a check with the same result stays silent.
TEST(LanguageModelProbe, KeepsTheStatusCurrentAndTellsChanges) {
    // Atomic, because the check that uses them runs on the probe's thread while the test reads and
    // sets them.
    std::atomic<int> calls{0};
    std::atomic<LanguageModelStatus> next{LanguageModelStatus::noServer};
    // These are declared before the probe and so destroyed after it, since its listener uses them.
    std::vector<LanguageModelStatus> seen;
    std::mutex mutex;
    std::condition_variable changed;
    LanguageModelProbe probe(
        [&](std::stop_token) {
            ++calls;
            return next.load();
        },
        1h);
    probe.setListener([&](LanguageModelStatus s) {
        std::lock_guard lock(mutex);
        seen.push_back(s);
        changed.notify_all();
    });
    auto waitFor = [&](std::size_t count) {
        // Gives up after 5 seconds, so a missing notice fails the test instead of hanging it.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    };
    probe.refresh();  // the listener may have been set after the first check
    // Leaves time for a check that still finds noServer, so that the switch to available is a real
    // change.
    std::this_thread::sleep_for(50ms);
    next = LanguageModelStatus::available;
    probe.refresh();
    ASSERT_TRUE(waitFor(1));
    // The first notice may have been the one for noServer, so the status itself is polled, for
    // about 2 seconds at most.
    for (int i = 0; i < 200 && probe.status() != LanguageModelStatus::available; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(probe.status(), LanguageModelStatus::available);
    // The status no longer changes from here on: the refresh must run the check again, yet add
    // nothing to seen.
    int before = calls;
    probe.refresh();
    for (int i = 0; i < 200 && calls == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(calls, before);
    // The listener may still be called on the probe's thread, so seen is read under the lock.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.back(), LanguageModelStatus::available);
    // Compares each notice with the one before it; a single notice leaves nothing to compare.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << "only changes are told";
}

// Destroys a probe while its check waits for a server that needs 10 seconds. Leaving the block
// must cancel that check through its stop token, well before the answer would come.
TEST(LanguageModelProbe, StopsPromptlyWhileACheckWaits) {
    ScriptedModelServer server;
    server.models(server.slow(10s, ScriptedModelServer::raw(200, R"({"data":[]})")));
    auto started = std::chrono::steady_clock::now();
    {
        LocalLanguageModel model(configFor(server.url()));
        // The check works on its own copy of the model and passes the token on, which is what lets
        // the wait be cut short.
        LanguageModelProbe probe([model](std::stop_token stop) mutable { return model.probe(stop); }, 1h);
        // Gives the probe's thread time to send its request. The status is still unknown because
        // no check has finished.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(probe.status(), LanguageModelStatus::unknown);
    }
    // Includes the 100 ms sleep and the shutdown of both the probe and the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace quillora
