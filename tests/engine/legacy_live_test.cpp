/*
 * Drives LegacyLive the way a recording does: prepare(), then audio through feed(), then finish(),
 * with a scripted recogniser answering by script or by hand. Audio reaches the requests
 * independently of append(), so tests wait with waitForRequests() or eventually() before they look
 * at a request. finish() waits for outstanding answers up to finishWait; a test that answers the
 * last request only after its audio has ended therefore runs finish() in a Task. Updates records
 * what the callback was given, and Fixture connects it with the service and the transcriber.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <mutex>
#include <thread>

#include "engine/audio_tools.h"
#include "engine/engine_error.h"
#include "engine/legacy_live.h"
#include "engine/support/scripted_recognizer.h"
#include "platform/task.h"

using namespace quillora;
using test::Reply;
using test::word;

namespace {

// Polls every 2 ms on the calling thread. The condition is tested before the clock, so it is
// checked at least once however short the limit is.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Keeps a copy of each update. The lock is needed because updates can arrive on another thread
// while a test reads; count() and last() return copies for the same reason.
struct Updates {
    std::mutex m;
    std::vector<std::pair<std::vector<Segment>, std::string>> calls;
    LiveTranscriber::UpdateFn fn() {
        return [this](const std::vector<Segment>& s, const std::string& text) {
            std::lock_guard lock(m);
            calls.emplace_back(s, text);
        };
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return calls.size();
    }
    // Needs at least one earlier update, since back() on an empty vector is undefined.
    std::pair<std::vector<Segment>, std::string> last() {
        std::lock_guard lock(m);
        return calls.back();
    }
};

struct Fixture {
    std::shared_ptr<test::ScriptedRecognizerService> service = std::make_shared<test::ScriptedRecognizerService>();
    std::shared_ptr<test::ScriptedRecognizer> recognizer = std::make_shared<test::ScriptedRecognizer>();
    // The callback from make() points here, so the fixture must outlive the transcriber. Tests
    // declare the fixture first, which destroys the transcriber before it.
    Updates updates;

    Fixture() { service->recognizers["en-US"] = recognizer; }

    std::unique_ptr<LegacyLive> make(std::chrono::milliseconds finishWait = std::chrono::seconds(20),
                                     std::optional<Speaker> speaker = std::nullopt,
                                     LiveTranscriber::UpdateFn fn = {}) {
        LegacyLive::Options o;
        o.service = service;
        o.finishWait = finishWait;
        // An empty fn selects the recording callback; a test that passes its own gets nothing in
        // updates.
        return std::make_unique<LegacyLive>("en-US", speaker, fn ? fn : updates.fn(), o);
    }
};

// Feeds `seconds` of record-format audio in 4096-frame buffers, as the microphone does;
// `sample` gives each frame's value (by default a steady sound loud enough to be heard).
void feed(LiveTranscriber& t, double seconds, const std::function<float(std::size_t)>& sample = {}) {
    // One buffer is refilled for all the calls, so append() must have taken what it needs by the
    // time it returns.
    auto b = audio::PcmBuffer::make(AudioTools::recordFormat(), 4096);
    const auto total = static_cast<std::size_t>(std::lround(seconds * 48000));
    for (std::size_t at = 0; at < total; at += 4096) {
        // The last buffer may be shorter: 0.2 s is 9600 frames, fed as 4096, 4096 and 1408. The
        // index given to sample starts again at 0 with each call of feed().
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, total - at));
        b->setFrameLength(n);
        for (std::uint32_t i = 0; i < n; ++i) b->floatChannel(0)[i] = sample ? sample(at + i) : 0.1f;
        t.append(*b);
    }
}

std::vector<std::string> texts(const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

}  // namespace

TEST(LegacyLive, RecognisesInFiftySecondRequestsAndMergesThemByTime) {
    Fixture f;
    auto live = f.make(std::chrono::seconds(20), Speaker::me);
    live->prepare({});
    // Sound without a pause, so the cuts come from the 50 s limit alone; the third request holds
    // 20 s and stays open until finish().
    feed(*live, 120);
    ASSERT_TRUE(f.recognizer->waitForRequests(3));
    auto r = f.recognizer->requests();
    ASSERT_TRUE(eventually([&] { return r[0]->audioEnded() && r[1]->audioEnded(); }));
    EXPECT_NEAR(r[0]->seconds(), 50, 0.1);
    EXPECT_NEAR(r[1]->seconds(), 50, 0.1);
    EXPECT_TRUE(r[0]->options.shouldReportPartialResults);

    // The second request ends before the first.
    r[1]->finalResult({word("Second.", 1.0, 1.5)});
    r[0]->finalResult({word("First.", 2.0, 2.5)});
    // Read without waiting: the test counts on finalResult() having delivered the update when it
    // returns. The second request's word lies at 50 + 1.0 = 51 s, after the first one's at 2 s,
    // although it was reported earlier.
    EXPECT_EQ(texts(f.updates.last().first), (std::vector<std::string>{"First.", "Second."}));

    // finish() ends the third request's audio and then waits for its answer, which this thread
    // gives below; calling it directly here would block until the wait ran out.
    Task<LiveResult> finishing([&](std::stop_token) { return live->finish(); });
    ASSERT_TRUE(eventually([&] { return r[2]->audioEnded(); }));
    EXPECT_NEAR(r[2]->seconds(), 20, 0.2);
    r[2]->finalResult({word("Third.", 0.5, 1.0)});
    auto result = finishing.get();

    EXPECT_TRUE(result.complete);
    ASSERT_EQ(texts(result.segments), (std::vector<std::string>{"First.", "Second.", "Third."}));
    EXPECT_NEAR(result.segments[0].start, 2.0, 0.01);
    EXPECT_NEAR(result.segments[1].start, 51.0, 0.1);  // times count from the first buffer
    EXPECT_NEAR(result.segments[2].start, 100.5, 0.2);
    for (const auto& s : result.segments) EXPECT_EQ(s.speaker, Speaker::me);
    EXPECT_EQ(f.recognizer->requests().size(), 3u);
    EXPECT_EQ(f.recognizer->liveTasks(), 0u);
}

TEST(LegacyLive, PartialTextJoinsTheFinishedSentencesUntilTheFinalResult) {
    Fixture f;
    auto live = f.make();
    live->prepare({});
    // Enough for one full request and a second with 5 s of audio, still open.
    feed(*live, 55);
    ASSERT_TRUE(f.recognizer->waitForRequests(2));
    auto r = f.recognizer->requests();
    ASSERT_TRUE(eventually([&] { return r[0]->audioEnded(); }));
    r[0]->finalResult({word("Good", 0.5, 0.8), word("morning.", 0.8, 1.2)});
    r[1]->partial("Next one");
    auto [segments, text] = f.updates.last();
    EXPECT_EQ(texts(segments), std::vector<std::string>{"Good morning."});
    EXPECT_EQ(text, "Next one");
    // The final result replaces the partial text: the sentence moves into the segments and the
    // text becomes empty, so it is not shown twice.
    r[1]->finalResult({word("Next", 0.2, 0.4), word("one.", 0.4, 0.7)});
    std::tie(segments, text) = f.updates.last();
    EXPECT_EQ(texts(segments), (std::vector<std::string>{"Good morning.", "Next one."}));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(live->finish().complete);
}

TEST(LegacyLive, FinishIsOnceAndLaterAudioIsIgnored) {
    Fixture f;
    // The index in the word shows which request answered, so an unexpected second request would
    // show up as "Word1.".
    f.recognizer->script = [](const test::ScriptedRequest&, std::size_t i) {
        return Reply{{word("Word" + std::to_string(i) + ".", 0.5, 1.0)}, std::nullopt, {}, false};
    };
    auto live = f.make();
    live->prepare({});
    feed(*live, 10);
    // Two callers at once get the same list.
    LiveResult a, b;
    {
        // Both threads join at the end of this block, before a and b are compared.
        std::jthread t1([&] { a = live->finish(); });
        std::jthread t2([&] { b = live->finish(); });
    }
    EXPECT_EQ(a, b);
    ASSERT_EQ(texts(a.segments), std::vector<std::string>{"Word0."});
    const double fed = f.recognizer->requests()[0]->seconds();
    // If this audio were accepted, its 60 s would lengthen the first request and pass the 50 s
    // limit, opening a second. The checks below rule out both.
    feed(*live, 60);
    EXPECT_EQ(live->finish(), a);
    EXPECT_EQ(f.recognizer->requests().size(), 1u);
    EXPECT_EQ(f.recognizer->requests()[0]->seconds(), fed);
}

TEST(LegacyLive, CompletenessFollowsHowTheLastRequestEnded) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: never answers
        // A final result or an error that means silence counts as complete. Another error or no
        // answer does not, but the earlier sentence is kept in each case.
        bool complete;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"final result", Reply{{word("Later.", 0.5, 1.0)}, std::nullopt, {}, false}, true, {"Earlier.", "Later."}},
        {"nothing was said", Reply{{}, speech::RecognitionError{std::string(speech::errorDomain), 1110, "none"}}, true,
         {"Earlier."}},
        {"recognition failed", Reply{{}, speech::RecognitionError{std::string(speech::errorDomain), 1701, "broke"}},
         false, {"Earlier."}},
        {"no answer in time", std::nullopt, false, {"Earlier."}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.recognizer->script = [&](const test::ScriptedRequest&, std::size_t i) {
            // The first request succeeds in every case, so the differences come from the last one
            // alone.
            if (i == 0) return Reply{{word("Earlier.", 0.5, 1.0)}, std::nullopt, {}, false};
            return c.reply ? *c.reply : Reply{{}, {}, {}, true};
        };
        auto live = f.make(std::chrono::milliseconds(300));
        live->prepare({});
        // 60 s make a first request of 50 s and a last one of 10 s, which finish() has to wait
        // for.
        feed(*live, 60);
        auto started = std::chrono::steady_clock::now();
        auto result = live->finish();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(result.complete, c.complete) << c.name;
        EXPECT_EQ(texts(result.segments), c.texts) << c.name;
        // Nothing keeps running or reporting after finish() returned.
        EXPECT_EQ(f.recognizer->liveTasks(), 0u) << c.name;
        auto calls = f.updates.count();
        // Gives a late callback a moment to show itself before the count is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(f.updates.count(), calls) << c.name;
    }
}

TEST(LegacyLive, ARequestThatFellBehindGivesItsWordsSoFar) {
    // The last request has words in its partial results but no final result when finish()
    // gives up waiting: those words are kept; the earlier request's partial words, once its
    // final result came, are not counted twice.
    Fixture f;
    auto live = f.make(std::chrono::milliseconds(300));
    live->prepare({});
    feed(*live, 60);
    ASSERT_TRUE(f.recognizer->waitForRequests(2));
    auto r = f.recognizer->requests();
    r[0]->partial("Earlier", {word("Earlier", 0.5, 1.0)});
    r[0]->finalResult({word("Earlier.", 0.5, 1.0)});
    r[1]->partial("Still", {word("Still", 2.0, 2.4)});
    // A newer partial result replaces the one before it: "Still" arrives twice, at the same time,
    // but must appear once in the segments.
    r[1]->partial("Still talking", {word("Still", 2.0, 2.4), word("talking.", 2.4, 3.0)});
    const auto started = std::chrono::steady_clock::now();
    auto result = live->finish();
    // No final result ever comes: it gave up after its own short wait, not the default 20 s one
    // (however slow a busy machine or the sanitizers make the rest).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The words are kept, yet the result is marked incomplete because they come from a partial
    // result.
    EXPECT_FALSE(result.complete);
    ASSERT_EQ(texts(result.segments), (std::vector<std::string>{"Earlier.", "Still talking."}));
    // The word lies 2.0 s into the second request, which starts at 50 s.
    EXPECT_NEAR(result.segments[1].start, 52.0, 0.1);
    EXPECT_EQ(f.recognizer->liveTasks(), 0u);
}

TEST(LegacyLive, TheAudioThreadNeverWaitsForTheRecogniser) {
    Fixture f;
    auto live = f.make();
    live->prepare({});
    feed(*live, 0.2);  // speech starts a request
    ASSERT_TRUE(f.recognizer->waitForRequests(1));
    auto request = f.recognizer->requests()[0];
    request->close();  // the request takes no audio for now
    // Had the audio thread waited for the request, the feeding could not end before it opens.
    Task<void> feeding([&](std::stop_token) { feed(*live, 30); });
    const bool fedMeanwhile = feeding.waitFor(std::chrono::seconds(120));
    // Opened before get() and before the check, so that a feeding thread stuck on the request can
    // end and the test reports a failure instead of hanging.
    request->open();
    feeding.get();
    EXPECT_TRUE(fedMeanwhile) << "the audio thread waited for the recogniser";
    // 0.2 s and 30 s were fed, 30.2 s in all; passing 30.1 shows that the audio held back while
    // the request was closed arrived afterwards.
    ASSERT_TRUE(eventually([&] { return request->seconds() > 30.1; }));
    // Destroying a transcriber whose requests are still open ends and waits for everything.
    live.reset();
    EXPECT_EQ(f.recognizer->liveTasks(), 0u);
}

TEST(LegacyLive, UpdatesMayCallBackIntoTheTranscriber) {
    Fixture f;
    // The callback needs the transcriber's address, which is known only once make() has returned.
    // It is set before prepare() and before any audio.
    LegacyLive* self = nullptr;
    std::atomic<int> calls{0};
    auto tiny = audio::PcmBuffer::make(AudioTools::recordFormat(), 480);
    tiny->setFrameLength(480);
    auto live = f.make(std::chrono::seconds(20), std::nullopt, [&](const std::vector<Segment>&, const std::string&) {
        self->append(*tiny);  // would deadlock if a lock were held around the callback
        ++calls;
    });
    self = live.get();
    live->prepare({});
    feed(*live, 0.2);
    ASSERT_TRUE(f.recognizer->waitForRequests(1));
    auto r = f.recognizer->requests()[0];
    r->partial("Hello");
    Task<LiveResult> finishing([&](std::stop_token) { return live->finish(); });
    ASSERT_TRUE(eventually([&] { return r->audioEnded(); }));
    r->finalResult({word("Hello.", 0.1, 0.4)});
    EXPECT_EQ(texts(finishing.get().segments), std::vector<std::string>{"Hello."});
    // One update for the partial result and one for the final; neither finish() nor the audio
    // appended in the callback adds another.
    EXPECT_EQ(calls.load(), 2);
}

TEST(LegacyLive, PreparationFailures) {
    struct Case {
        const char* name;
        speech::Authorization status;
        const char* language;
        // The error the recogniser gives when it is warmed up; none means that it loads.
        std::optional<speech::RecognitionError> warmUp;
        EngineError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"refused", speech::Authorization::denied, "en-US", std::nullopt, EngineError::Kind::notAllowed},
        {"no recogniser", speech::Authorization::authorized, "xx-XX", std::nullopt,
         EngineError::Kind::languageNotSupported},
        {"model cannot be loaded", speech::Authorization::authorized, "en-US",
         speech::RecognitionError{std::string(speech::errorDomain), 1700, "the model is damaged"},
         EngineError::Kind::failed},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.service->status = c.status;
        f.recognizer->warmUpError = c.warmUp;
        LegacyLive::Options o;
        o.service = f.service;
        // Constructed outside the try block, as the errors are expected from prepare() and not
        // from the constructor.
        LegacyLive live(c.language, std::nullopt, f.updates.fn(), o);
        try {
            live.prepare({});
            ADD_FAILURE() << c.name;
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            if (c.warmUp) {
                // The recogniser's own message is passed on behind the general prefix.
                EXPECT_STREQ(e.what(), "Transcription failed: the model is damaged");
            }
        }
        EXPECT_TRUE(f.recognizer->requests().empty()) << c.name;
    }
}

TEST(LegacyLive, AnUtteranceEndsAtThePauseAndSilenceNeverReachesTheRecogniser) {
    // Ten seconds of silence, two of speech, ten of silence, two of speech, then silence: each
    // stretch of speech is a request of its own, ended by the pause after it (not by finish()),
    // holding the speech and little else; words keep their times on the track's clock.
    std::mt19937 random(3);
    // Up to two steps of a 16-bit sample either side of zero.
    std::uniform_real_distribution<float> lsb(-2.0f / 32768, 2.0f / 32768);
    std::normal_distribution<float> hiss(0.0f, 0.001f);  // about -60 dBFS
    struct Case {
        const char* name;
        std::function<float()> silence;
    };
    const std::vector<Case> cases = {
        {"digital silence", [] { return 0.0f; }},
        {"near-digital silence", [&] { return lsb(random); }},
        {"faint noise", [&] { return hiss(random); }},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.recognizer->script = [](const test::ScriptedRequest&, std::size_t i) {
            Reply reply;
            reply.segments = {word("Word" + std::to_string(i) + ".", 0.6, 1.2)};
            return reply;
        };
        auto live = f.make(std::chrono::seconds(20), Speaker::others);
        live->prepare({});
        const auto quiet = [&](std::size_t) { return c.silence(); };
        const auto speech = [&](std::size_t i) {
            // A 220 Hz tone laid over the same background as the pauses, so that speech differs
            // from silence by the tone alone.
            return c.silence() + 0.2f * static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / 48000));
        };
        feed(*live, 10, quiet);
        feed(*live, 2, speech);
        feed(*live, 10, quiet);
        feed(*live, 2, speech);
        // Long enough for the pause to end the second request; finish() has not been called yet.
        feed(*live, 5, quiet);
        // Both lines are final before the end of the take.
        ASSERT_TRUE(eventually([&] { return f.updates.count() >= 2 && f.updates.last().first.size() == 2; }))
            << c.name;
        auto requests = f.recognizer->requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        double heard = 0;
        for (const auto& r : requests) {
            EXPECT_TRUE(r->audioEnded()) << c.name;
            heard += r->seconds();
        }
        // Speech, a little audio from before it and the start of the pause that ended it.
        const LegacyLive::Options o;
        // Each request may hold its 2 s of speech, the audio from before it and the tail, with
        // 0.05 s to spare for both together. Passing on the 25 s of silence would go far beyond
        // that.
        EXPECT_LT(heard, 2 * (2 + o.preRollSeconds + o.tailSeconds) + 0.05) << c.name;
        EXPECT_GT(heard, 2 * 2) << c.name;

        auto result = live->finish();
        EXPECT_TRUE(result.complete) << c.name;
        ASSERT_EQ(texts(result.segments), (std::vector<std::string>{"Word0.", "Word1."})) << c.name;
        // Each word is 0.6 s into its request, which begins a little before its speech.
        EXPECT_NEAR(result.segments[0].start, 10 - o.preRollSeconds + 0.6, 0.06) << c.name;
        // The second stretch of speech starts at 10 + 2 + 10 = 22 s. Silence that was not sent
        // still counts in the times.
        EXPECT_NEAR(result.segments[1].start, 22 - o.preRollSeconds + 0.6, 0.06) << c.name;
        EXPECT_EQ(result.segments[1].speaker, Speaker::others);
    }
}

TEST(LegacyLive, ATakeWithoutSpeechNeverStartsARequest) {
    Fixture f;
    auto live = f.make();
    live->prepare({});
    feed(*live, 30, [](std::size_t) { return 0.0f; });
    auto result = live->finish();
    // A take without speech is complete: no request was started, so no answer is outstanding.
    EXPECT_TRUE(result.complete);
    EXPECT_TRUE(result.segments.empty());
    EXPECT_TRUE(f.recognizer->requests().empty());
}
