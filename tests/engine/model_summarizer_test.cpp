/*
 * Runs ModelSummarizer::run against a scripted HTTP server and checks both the result and the
 * requests that were sent. A test queues answers in a Harness, runs the summariser through a
 * LocalLanguageModel, then reads back the recorded requests, so the script has to be set before
 * the run. Text within the piece size, 7000 characters at first, goes out as one structured
 * request; longer text is cut into pieces whose plain-text notes are joined and then summarised.
 * Errors are compared as whole sentences through failure(), and FailingModel takes the server's
 * place where an exception must start inside the generator.
 */
#include "engine/model_summarizer.h"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>

#include "common/scripted_model_server.h"
#include "core/text_chunker.h"
#include "engine/engine_error.h"
#include "engine/summary_draft.h"
#include "platform/local_language_model.h"
#include "platform/task.h"

namespace quillora {
namespace {

using testing::ScriptedModelServer;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A plain text of exactly `length` characters in lines of about 100.
Transcript transcriptOfLength(std::size_t length, std::string title = "Plan") {
    std::string text(length, 'x');
    // Breaks fall at 50, 150, 250 and so on: a length of 100 gives 50 x's, a newline and 49 x's,
    // and a length of 10 has no break. For the lengths used here the last character is an x, so
    // trimming the ends would not change the count.
    for (std::size_t i = 50; i < length; i += 100) text[i] = '\n';
    Transcript t;
    t.title = std::move(title);
    Segment s;
    // No speaker is set, so the plain text gets no name prefix and keeps the exact length that the
    // tests at the size limit depend on.
    s.text = text;
    t.segments = {s};
    return t;
}

// Taking json for each property lets a test put in a wrong type, as the "wrong type" case does
// with a string for keyPoints.
json draft(json overview = "Fine.", json keyPoints = json::array(), json actionItems = json::array()) {
    return {{"overview", overview}, {"keyPoints", keyPoints}, {"actionItems", actionItems}};
}

// The server must be declared before the model: members are initialised in declaration order, and
// the model's configuration calls server.url(). Destruction runs the other way round, so the
// server outlives the model that talks to it.
struct Harness {
    ScriptedModelServer server;
    LocalLanguageModel model;

    // With no model name configured, requests carry the first model the server lists. The 1024
    // comes back as max_tokens in the request.
    explicit Harness(std::chrono::milliseconds answerTimeout = 10s)
        : model(LocalLanguageModel::Config{server.url(), std::nullopt, 3s, answerTimeout, 1024}) {}

    // Index 0 of a request's messages is the system instruction, so the text sent for the user is
    // at index 1.
    std::vector<std::string> userMessages() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r["messages"][1]["content"].get<std::string>());
        return out;
    }
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Returns the error sentence so that a test can compare it in one EXPECT_EQ. Success and foreign
// exceptions come back as text that matches no expected sentence, so both fail that comparison and
// show what happened. A Cancelled must not be expected through here; the cancelling test catches
// it directly.
std::string failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EngineError& e) {
        // A wrong kind is recorded without leaving the function, so the message is still returned
        // and compared.
        EXPECT_EQ(e.kind(), EngineError::Kind::failed);
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected: ") + e.what();
    }
    return "no failure";
}

TEST(ModelSummarizer, ShortTranscriptInOneStructuredRequest) {
    Harness h;
    // Stray whitespace around the texts must be trimmed, and entries that are blank after trimming
    // must disappear: three key points become two, and two action items become one.
    h.server.script({ScriptedModelServer::structured(
        draft("  We met.\n", {" Budget approved ", "   ", "Hiring paused"}, {"\n\t", " Send notes "}))});
    Transcript t;
    t.title = "Weekly \"sync\"";
    Segment a, b;
    a.text = "Hello";
    a.speaker = Speaker::me;
    b.text = "World";
    t.segments = {a, b};
    Date before = Date::now();
    Summary s = ModelSummarizer::run(t, h.model);
    EXPECT_EQ(s.overview, "We met.");
    EXPECT_EQ(s.keyPoints, (std::vector<std::string>{"Budget approved", "Hiring paused"}));
    EXPECT_EQ(s.actionItems, (std::vector<std::string>{"Send notes"}));
    EXPECT_GE(s.created, before);

    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& r = requests[0];
    EXPECT_EQ(r["model"], "test-model");  // the first model the server lists
    EXPECT_EQ(r["max_tokens"], 1024);
    ASSERT_EQ(r["messages"].size(), 2u);
    EXPECT_EQ(r["messages"][0]["role"], "system");
    EXPECT_EQ(r["messages"][0]["content"], ModelSummarizer::kInstructions);
    EXPECT_EQ(r["messages"][1]["role"], "user");
    std::string user = r["messages"][1]["content"];
    // The quotes inside the title reach the prompt unescaped. A segment with a speaker gets a
    // prefix such as "Me: ", one without gets none.
    EXPECT_TRUE(startsWith(user, "Transcript titled \"Weekly \"sync\"\":\n\nMe: Hello\nWorld")) << user;
    EXPECT_NE(user.find("\"keyPoints\""), std::string::npos) << "the schema is shown in the prompt";
    EXPECT_EQ(r["response_format"]["type"], "json_schema");
    EXPECT_EQ(r["response_format"]["json_schema"]["name"], "SummaryDraft");
    json schema = r["response_format"]["json_schema"]["schema"];
    EXPECT_EQ(schema["required"], (json{"overview", "keyPoints", "actionItems"}));
    EXPECT_EQ(schema["properties"]["overview"]["description"],
              "A short overview of what was said, in two to four sentences.");
}

TEST(ModelSummarizer, LongTextGoesThroughNotes) {
    struct Case {
        std::size_t length;
        std::string label;
    };
    // The two lengths sit on either side of the limit: 7000 characters still go out whole, one
    // more sends the text through notes and changes the label in the final prompt.
    for (const Case& c : {Case{7000, "Transcript"}, Case{7001, "Notes from a long transcript"}}) {
        Harness h;
        Transcript t = transcriptOfLength(c.length);
        std::size_t pieces = c.label == "Transcript" ? 0 : TextChunker::chunks(t.plainText(), 7000).size();
        std::vector<ScriptedModelServer::Handler> script;
        // One plain answer per piece comes before the structured one, because the note requests
        // are made first. A miscounted script would hand a note request the final answer.
        for (std::size_t i = 0; i < pieces; ++i) script.push_back(ScriptedModelServer::text("note " + std::to_string(i)));
        script.push_back(ScriptedModelServer::structured(draft()));
        h.server.script(script);
        ModelSummarizer::run(t, h.model);
        auto users = h.userMessages();
        ASSERT_EQ(users.size(), pieces + 1) << c.length;
        for (std::size_t i = 0; i < pieces; ++i) {
            EXPECT_TRUE(startsWith(users[i], ModelSummarizer::kNotePrompt)) << i;
            EXPECT_LE(TextChunker::length(users[i].substr(std::string(ModelSummarizer::kNotePrompt).size())), 7000u);
            EXPECT_FALSE(h.server.requests()[i].contains("response_format"));
        }
        // The 7001 characters make two pieces, so the final body is their two notes in order,
        // joined by a newline. The comparison stops before the JSON instructions that follow the
        // body.
        std::string expectedBody = pieces ? "note 0\nnote 1" : t.plainText();
        EXPECT_EQ(users.back().substr(0, users.back().find("\n\nAnswer with JSON")),
                  c.label + " titled \"Plan\":\n\n" + expectedBody);
    }
}

TEST(ModelSummarizer, AtMostFourRoundsThenTheBodyGoesAsItIs) {
    Harness h;
    // Every note is a 5000-character line, so three notes never fit into one piece again.
    std::string note(5000, 'n');
    // The true makes the one answer repeat for as many requests as arrive; the number of rounds is
    // then limited by the summariser alone.
    h.server.script({ScriptedModelServer::text(note)}, true);
    Transcript t = transcriptOfLength(20000);
    std::size_t firstRound = TextChunker::chunks(t.plainText(), 7000).size();
    ASSERT_EQ(firstRound, 3u);
    std::string failure_ = failure([&] { ModelSummarizer::run(t, h.model); });
    // 4 rounds of 3 notes, then the final request, which the repeated note answer cannot satisfy.
    auto users = h.userMessages();
    ASSERT_EQ(users.size(), 13u);
    // Two notes and a newline are 10001 characters, over 7000, so each round again yields three
    // pieces. After 4 x 3 = 12 note requests the joined 15002 characters are still too long, yet
    // they go out as request 13.
    std::string body = note + "\n" + note + "\n" + note;
    EXPECT_TRUE(startsWith(users.back(), "Notes from a long transcript titled \"Plan\":\n\n" + body + "\n\nAnswer"));
    EXPECT_EQ(failure_, "Transcription failed: the language model server gave an answer that could not be read");
}

TEST(ModelSummarizer, ContextOverflowHalvesThePieceSizeTwiceThenFails) {
    Harness h;
    h.server.script({ScriptedModelServer::contextOverflow()}, true);
    Transcript t = transcriptOfLength(8000);
    EXPECT_EQ(failure([&] { ModelSummarizer::run(t, h.model); }),
              "Transcription failed: the text is too long for the language model");
    auto users = h.userMessages();
    ASSERT_EQ(users.size(), 3u);
    std::size_t prefix = std::string(ModelSummarizer::kNotePrompt).size();
    // Each pair is half the piece size and the piece size itself, for 7000, 3500 and 1750. One
    // request per size shows that an overflow abandons the round at its first piece; the lower
    // bound shows that the text was really cut again for the new size.
    const std::pair<std::size_t, std::size_t> bounds[] = {{3500, 7000}, {1750, 3500}, {875, 1750}};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(startsWith(users[i], ModelSummarizer::kNotePrompt)) << i;
        std::size_t piece = TextChunker::length(users[i].substr(prefix));
        EXPECT_GT(piece, bounds[i].first) << i;
        EXPECT_LE(piece, bounds[i].second) << i;
    }
}

TEST(ModelSummarizer, OverflowInTheFinalRequestRestartsFromTheText) {
    Harness h;
    // The two overflows use up both halvings, 7000 to 3500 to 1750. Only at 1750 do the 3000
    // characters no longer fit, so they become two notes and a final request, five requests in
    // all.
    h.server.script({ScriptedModelServer::contextOverflow(), ScriptedModelServer::contextOverflow(),
                     ScriptedModelServer::text("first"), ScriptedModelServer::text("second"),
                     ScriptedModelServer::structured(draft("Done."))});
    Transcript t = transcriptOfLength(3000);
    Summary s = ModelSummarizer::run(t, h.model);
    EXPECT_EQ(s.overview, "Done.");
    auto users = h.userMessages();
    ASSERT_EQ(users.size(), 5u);
    EXPECT_TRUE(startsWith(users[0], "Transcript titled"));       // 7000: fits
    EXPECT_TRUE(startsWith(users[1], "Transcript titled"));       // 3500: still fits
    EXPECT_TRUE(startsWith(users[2], ModelSummarizer::kNotePrompt));  // 1750: notes
    EXPECT_TRUE(startsWith(users[3], ModelSummarizer::kNotePrompt));
    EXPECT_TRUE(startsWith(users[4], "Notes from a long transcript titled \"Plan\":\n\nfirst\nsecond"));
}

TEST(ModelSummarizer, FailuresBecomeEngineErrors) {
    using S = ScriptedModelServer;
    struct Case {
        const char* name;
        std::vector<S::Handler> script;
        std::string expected;
    };
    const std::string unreadable = "Transcription failed: the language model server gave an answer that could not be read";
    // Several cases depend on which sign is looked at first: the "cut off" content is also invalid
    // JSON, but its finish reason "length" decides the message, and a 503 that says the model is
    // loading gets its own sentence, unlike the plain 500.
    const Case cases[] = {
        {"content filter", {S::text("", "content_filter")},
         "Transcription failed: The local language model declined to summarise this text."},
        {"refusal message",
         {S::raw(200, R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"No."},"finish_reason":"stop"}]})")},
         "Transcription failed: The local language model declined to summarise this text."},
        {"garbage", {S::raw(200, "{{{ not json")}, unreadable},
        {"html", {S::raw(200, "<html><body>Welcome</body></html>", "text/html")}, unreadable},
        {"no choices", {S::raw(200, R"({"choices":[]})")}, unreadable},
        {"not json in content", {S::text("Sure! Here is the summary: ...")}, unreadable},
        {"missing property", {S::structured({{"overview", "x"}, {"keyPoints", json::array()}})},
         "Transcription failed: the language model's summary was incomplete"},
        {"wrong type", {S::structured(draft("x", "not a list"))},
         "Transcription failed: the language model's summary was incomplete"},
        {"cut off", {S::text(R"({"overview":"x","keyPo)", "length")},
         "Transcription failed: the language model's answer was cut off"},
        {"closes mid-answer", {S::brokenOff()},
         "Transcription failed: the language model server broke off its answer"},
        {"server error", {S::raw(500, R"({"error":{"message":"boom"}})")},
         "Transcription failed: the language model server reported an error (HTTP 500)"},
        {"loading", {S::raw(503, R"({"error":{"message":"Loading model","type":"unavailable_error"}})")},
         "Transcription failed: the local language model is still loading"},
    };
    Transcript t = transcriptOfLength(100);
    for (const auto& c : cases) {
        // A new server for each case starts the request count at zero.
        Harness h;
        h.server.script(c.script);
        EXPECT_EQ(failure([&] { ModelSummarizer::run(t, h.model); }), c.expected) << c.name;
        // Exactly one request means that none of these failures is retried, unlike a context
        // overflow.
        EXPECT_EQ(h.server.requests().size(), 1u) << c.name;
    }
}

// A model whose every request fails with `fail`.
struct FailingModel : TextGenerator {
    // Must be set before use, since calling an empty std::function throws std::bad_function_call.
    // The returns after fail() are reached only if it does not throw.
    std::function<void()> fail;
    std::string respond(const std::string&, const std::string&, std::stop_token) override {
        fail();
        return {};
    }
    json respondStructured(const std::string&, const std::string&, const std::string&, const nlohmann::ordered_json&,
                           bool, std::stop_token) override {
        fail();
        return {};
    }
};

TEST(ModelSummarizer, UnexpectedFailuresGetAPlainSentence) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string expected;
    };
    // The what() texts of library exceptions must not reach the user, so they turn into a general
    // sentence; the message of a GenerationError is written for the user and is kept.
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "Transcription failed: there was not enough memory"},
        {"library length error", [] { throw std::length_error("basic_string::_M_create"); },
         "Transcription failed: something unexpected went wrong"},
        {"library runtime error", [] { throw std::runtime_error("stoi"); },
         "Transcription failed: something unexpected went wrong"},
        {"json type error", [] { (void)json("text").get<int>(); },
         "Transcription failed: something unexpected went wrong"},
        {"the system's own error", [] { throw GenerationError(GenerationError::Kind::serverError, "the server broke"); },
         "Transcription failed: the server broke"},
    };
    for (const auto& c : cases)
        for (std::size_t length : {100, 8000}) {  // the final request, a note request
            FailingModel model;
            model.fail = c.fail;
            EXPECT_EQ(failure([&] { ModelSummarizer::run(transcriptOfLength(length), model); }), c.expected)
                << c.name << ", " << length;
        }
}

TEST(ModelSummarizer, SlowServerTimesOut) {
    const std::string answer = R"({"choices":[{"message":{"content":"{}"},"finish_reason":"stop"}]})";
    struct Case {
        const char* name;
        // A function rather than a ready handler, because slow() and drip() are called on the
        // server of the Harness, which is created later for each case.
        std::function<ScriptedModelServer::Handler(ScriptedModelServer&)> answer;
    };
    // The dripped answer is 65 bytes, about 3.2 s at 50 ms each. Bytes keep arriving well within
    // the 500 ms limit, so the case passes only if the limit covers the whole answer and not the
    // gap between two reads.
    const Case cases[] = {
        {"silent", [](ScriptedModelServer& s) { return s.slow(3s, ScriptedModelServer::structured(draft())); }},
        {"a byte at a time", [&](ScriptedModelServer& s) { return s.drip(answer, 50ms, false); }},
    };
    for (const auto& c : cases) {
        Harness h(500ms);
        h.server.script({c.answer(h.server)});
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure([&] { ModelSummarizer::run(transcriptOfLength(100), h.model); }),
                  "Transcription failed: the language model did not answer in time")
            << c.name;
        // Two seconds lies between the 500 ms limit and the 3 s or more that either answer needs,
        // so waiting for the full answer would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    }
}

TEST(ModelSummarizer, CancellingStopsAWaitingRequest) {
    Harness h;
    h.server.script({h.server.slow(5s, ScriptedModelServer::structured(draft()))});
    std::stop_source stop;
    auto started = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [&] { ModelSummarizer::run(transcriptOfLength(100), h.model, stop.get_token()); });
    // Gives the task time to send its request, so that the stop meets a wait already under way.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    // Cancellation arrives as Cancelled itself, not wrapped in an EngineError, so callers can tell
    // a stop from a failure.
    EXPECT_THROW(result.get(), Cancelled);
    // Below the 5 s delay of the answer and the 10 s answer limit, so neither of them can have
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(ModelSummarizer, NothingToSummariseSendsNothing) {
    Harness h;
    Transcript empty;
    Transcript blank;
    Segment s;
    // U+3000 is the ideographic space: blank text has to be recognised beyond ASCII whitespace.
    s.text = " \n\t\u3000";
    blank.segments = {s, s};
    for (const Transcript& t : {empty, blank}) {
        EXPECT_EQ(failure([&] { ModelSummarizer::run(t, h.model); }),
                  "Transcription failed: there is no text to summarise yet");
    }
    EXPECT_EQ(h.server.requests().size(), 0u);
    // Not even the model list is fetched, so the check for text comes before any contact with the
    // server.
    EXPECT_EQ(h.server.modelListings(), 0);
}

TEST(ModelSummarizer, AddressesOffThisComputerAreRefusedUnsent) {
    // Being on the loopback host is not enough: https, a user name in the address and a port above
    // 65535 are refused too, with the same sentence.
    for (const char* url : {"http://192.0.2.1:11434/v1", "http://10.0.0.1/v1", "https://127.0.0.1:1/v1",
                            "http://user@127.0.0.1:1/v1", "http://[2001:db8::1]:80/v1", "ftp://127.0.0.1/", "",
                            "http://127.0.0.1:99999/v1"}) {
        LocalLanguageModel model(LocalLanguageModel::Config{url, "m", 3s, 10s, 1024});
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure([&] { ModelSummarizer::run(transcriptOfLength(100), model); }),
                  "Transcription failed: the language model address is not on this computer")
            << url;
        // A refusal made before connecting is immediate, while an attempt to reach a remote host
        // could wait much longer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << url;
    }
}

TEST(ModelSummarizer, LoopbackNamesAndAChosenModelWork) {
    Harness h;
    h.server.script({ScriptedModelServer::structured(draft("Yes."))});
    // Uses the host name instead of the numeric address and ends in a slash; both forms must be
    // accepted.
    LocalLanguageModel model(LocalLanguageModel::Config{"http://localhost:" + std::to_string(h.server.port()) + "/v1/",
                                                        "chosen", 3s, 10s, 1024});
    EXPECT_EQ(ModelSummarizer::run(transcriptOfLength(10), model).overview, "Yes.");
    ASSERT_EQ(h.server.requests().size(), 1u);
    EXPECT_EQ(h.server.requests()[0]["model"], "chosen");
    // A configured name makes the lookup of the server's models unnecessary.
    EXPECT_EQ(h.server.modelListings(), 0);
}

TEST(ModelSummarizer, ServerDown) {
    std::string url;
    {
        // The inner block ends the server's life but keeps its address, which gives a loopback
        // port where a server has just stopped listening.
        ScriptedModelServer gone;
        url = gone.url();
    }
    LocalLanguageModel model(LocalLanguageModel::Config{url, "m", 3s, 10s, 1024});
    EXPECT_EQ(failure([&] { ModelSummarizer::run(transcriptOfLength(10), model); }),
              "Transcription failed: no language model server answered on this computer");
}

}  // namespace
}  // namespace quillora
