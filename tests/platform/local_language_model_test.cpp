#include "platform/local_language_model.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/scripted_model_server.h"
#include "platform/language_model_probe.h"

namespace quillora {
namespace {

using testing::ScriptedModelServer;
using namespace std::chrono_literals;

LocalLanguageModel::Config configFor(std::string url) {
    return LocalLanguageModel::Config{std::move(url), std::nullopt, 3s, 2s, 1024};
}

TEST(LocalLanguageModel, ProbeClassifiesTheServer) {
    using S = ScriptedModelServer;
    struct Case {
        const char* name;
        S::Handler models;
        LanguageModelStatus expected;
    };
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
        EXPECT_EQ(server.modelListings(), 1) << c.name;
    }
}

TEST(LocalLanguageModel, ProbeOfAddressesWithoutAServer) {
    std::string closed;
    {
        ScriptedModelServer gone;
        closed = gone.url();
    }
    EXPECT_EQ(LocalLanguageModel(configFor(closed)).probe(), LanguageModelStatus::noServer);
    for (const char* url : {"http://192.0.2.7:11434/v1", "http://[::ffff:8.8.8.8]:80/v1", "not a url", "http://:80/v1"})
        EXPECT_EQ(LocalLanguageModel(configFor(url)).probe(), LanguageModelStatus::notOnThisComputer) << url;
}

TEST(LocalLanguageModel, ConfigFromEnvironment) {
    ::unsetenv("QUILLORA_MODEL_URL");
    ::unsetenv("QUILLORA_MODEL");
    auto config = LocalLanguageModel::configFromEnvironment();
    EXPECT_EQ(config.url, "http://127.0.0.1:11434/v1");
    EXPECT_FALSE(config.model);
    EXPECT_EQ(config.connectTimeout, 3s);
    EXPECT_EQ(config.answerTimeout, 300s);
    EXPECT_EQ(config.maxTokens, 1024);
    ::setenv("QUILLORA_MODEL_URL", "http://[::1]:8080/v1", 1);
    ::setenv("QUILLORA_MODEL", "llama", 1);
    config = LocalLanguageModel::configFromEnvironment();
    EXPECT_EQ(config.url, "http://[::1]:8080/v1");
    EXPECT_EQ(config.model, "llama");
    ::unsetenv("QUILLORA_MODEL_URL");
    ::unsetenv("QUILLORA_MODEL");
}

TEST(LocalLanguageModel, ContextOverflowAnswersAreRecognised) {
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
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["messages"][0], (nlohmann::json{{"role", "system"}, {"content", "Be brief."}}));
    EXPECT_EQ(requests[0]["messages"][1], (nlohmann::json{{"role", "user"}, {"content", "Part \uFFFD one"}}));
    EXPECT_EQ(requests[0]["max_tokens"], 1024);
    EXPECT_EQ(requests[0]["stream"], false);
    EXPECT_FALSE(requests[0].contains("response_format"));
}

TEST(LanguageModelProbe, KeepsTheStatusCurrentAndTellsChanges) {
    std::atomic<int> calls{0};
    std::atomic<LanguageModelStatus> next{LanguageModelStatus::noServer};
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
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    };
    probe.refresh();  // the listener may have been set after the first check
    std::this_thread::sleep_for(50ms);
    next = LanguageModelStatus::available;
    probe.refresh();
    ASSERT_TRUE(waitFor(1));
    for (int i = 0; i < 200 && probe.status() != LanguageModelStatus::available; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(probe.status(), LanguageModelStatus::available);
    int before = calls;
    probe.refresh();
    for (int i = 0; i < 200 && calls == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(calls, before);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.back(), LanguageModelStatus::available);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << "only changes are told";
}

TEST(LanguageModelProbe, StopsPromptlyWhileACheckWaits) {
    ScriptedModelServer server;
    server.models(server.slow(10s, ScriptedModelServer::raw(200, R"({"data":[]})")));
    auto started = std::chrono::steady_clock::now();
    {
        LocalLanguageModel model(configFor(server.url()));
        LanguageModelProbe probe([model](std::stop_token stop) mutable { return model.probe(stop); }, 1h);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(probe.status(), LanguageModelStatus::unknown);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace quillora
