/*
 * Runs LegacyEngine::transcribeFile on generated WAV files against a scripted recogniser, and
 * checks the helpers for word times and silence directly. The audio carries its own position in
 * its sample values and nameTheSecond turns that into a word, so the returned segments show which
 * part of the file each request received and how the results were put in order. Fixture registers
 * the recogniser for en-US and collects the progress reports. The tests of failure, timeout and
 * cancelling also check that no recognition task outlives the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/audio_error.h"
#include "engine/engine.h"
#include "engine/engine_error.h"
#include "engine/legacy_engine.h"
#include "engine/support/audio_fixtures.h"
#include "engine/support/scripted_recognizer.h"
#include "platform/task.h"

using namespace quillora;
using test::Reply;
using test::word;

namespace {

// A 48 kHz file whose sample value tells the second it lies in (second × 0.001), so a
// recogniser can tell where its request's audio came from.
void writeCountingFile(const std::filesystem::path& path, double seconds) {
    // The integer division keeps the value constant through each second: frame 2,400,000 gives 50,
    // so the sample is 0.050.
    test::writeWav(path, 48000, 1, static_cast<std::int64_t>(seconds * 48000),
                   [](std::int64_t frame, int) { return static_cast<float>(frame / 48000) * 0.001f; });
}

// Answers each request with one word naming the second its audio is from at 0.5 s into it.
Reply nameTheSecond(const test::ScriptedRequest& r, std::size_t) {
    auto s = r.samples();
    // Index 8000 is 0.5 s into the request, so the samples arrive at 16 kHz, not at the file's 48
    // kHz. With 8000 samples or fewer that index does not exist, hence the separate answer.
    if (s.size() <= 8000) return Reply{{word("short", 0, 0.1)}};
    // A sample of 0.050 becomes "s50"; rounding absorbs small errors from the sample conversion.
    // The times 0.5 and 0.7 count from the start of the request, so transcribeFile has to add the
    // position of the chunk.
    return Reply{{word("s" + std::to_string(std::lround(s[8000] * 1000)), 0.5, 0.7)}};
}

struct Fixture {
    test::TempDir dir;
    std::shared_ptr<test::ScriptedRecognizerService> service = std::make_shared<test::ScriptedRecognizerService>();
    std::shared_ptr<test::ScriptedRecognizer> recognizer = std::make_shared<test::ScriptedRecognizer>();
    // Guards reports while a transcription runs, as progress may be called from several threads.
    // The tests read reports without it, after the call has returned.
    std::mutex m;
    std::vector<std::pair<double, std::string>> reports;

    Fixture() {
        service->recognizers["en-US"] = recognizer;
        recognizer->script = nameTheSecond;
    }
    // One thread by default, so that requests follow one another and the reports come in a
    // predictable order.
    LegacyEngine::Options options(unsigned threads = 1) {
        LegacyEngine::Options o;
        o.service = service;
        o.threads = threads;
        return o;
    }
    ProgressFn progress() {
        // The function holds a pointer to this fixture, which must outlive the call it is passed
        // to.
        return [this](double f, const std::string& line) {
            std::lock_guard lock(m);
            reports.emplace_back(f, line);
        };
    }
};

std::vector<std::string> texts(const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

}  // namespace

TEST(LegacyEngine, LanguagesWithoutAnOnDeviceRecogniserFailBeforeReading) {
    Fixture f;
    f.recognizer->onDevice = false;
    f.service->recognizers["de-DE"] = f.recognizer;
    // The file does not exist, so opening it before checking the language would end in a different
    // error from the one expected.
    const auto missing = f.dir / "not-there.wav";
    struct Case {
        const char* id;
        EngineError::Kind kind;
        const char* tail;
    };
    // zz-ZZ has no recogniser registered at all, while de-DE has one that works only online; the
    // two must give different kinds of error.
    for (const auto& c : {Case{"zz-ZZ", EngineError::Kind::languageNotSupported,
                               " cannot be transcribed on this device. Please choose another language."},
                          Case{"de-DE", EngineError::Kind::notOnDevice,
                               " can only be transcribed over the internet on this system, and Quillora never sends "
                               "audio away. Please choose another language or update the system."}}) {
        try {
            LegacyEngine::transcribeFile(missing, c.id, std::nullopt, f.progress(), {}, f.options());
            ADD_FAILURE() << c.id;
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            std::string what = e.what();
            EXPECT_EQ(what.substr(what.size() - std::string(c.tail).size()), c.tail) << what;
        }
    }
    // Not even the first report at 0 is made when the language is refused.
    EXPECT_TRUE(f.reports.empty());
}

TEST(LegacyEngine, WordsAndSilence) {
    speech::Transcription t{"Go home.", {word("Go", 0.5, 0.7), word("home.", 0.8, 1.25)}};
    // The second argument is where the request starts in the file: 0.5 becomes 50.5 and 1.25
    // becomes 51.25. Each word gains a leading space, the first one too.
    EXPECT_EQ(LegacyEngine::words(t, 50),
              (std::vector<TimedWord>{{" Go", 50.5, 50.7}, {" home.", 50.8, 51.25}}));
    struct Case {
        std::string domain;
        int code;
        bool silence;
    };
    // Domain and code decide together: 1110 means silence in the speech domain but is an ordinary
    // failure in any other.
    for (const auto& c : {Case{std::string(speech::errorDomain), 1110, true},
                          Case{std::string(speech::errorDomain), 203, true},
                          Case{std::string(speech::errorDomain), 1700, false},
                          Case{"elsewhere", 1110, false}})
        EXPECT_EQ(LegacyEngine::isSilence({c.domain, c.code, "x"}), c.silence) << c.domain << c.code;
}

TEST(LegacyEngine, RecognisesAFileInFiftySecondRequests) {
    // The same expectations hold for one thread and for three, so parallel work must not change
    // the result.
    for (unsigned threads : {1u, 3u}) {
        Fixture f;
        const auto file = f.dir / "two-minutes.wav";
        writeCountingFile(file, 120);
        auto segments = LegacyEngine::transcribeFile(file, "en-US", Speaker::others, f.progress(), {},
                                                     f.options(threads));

        auto requests = f.recognizer->requests();
        ASSERT_EQ(requests.size(), 3u) << threads;
        EXPECT_NEAR(requests[0]->seconds(), 50, 0.6);
        EXPECT_NEAR(requests[1]->seconds(), 50, 0.6);
        // The rest of the file: 120 - 2 × 50 = 20 s. The tolerance is doubled because both earlier
        // cuts, each up to 0.6 s off, shift where this request begins.
        EXPECT_NEAR(requests[2]->seconds(), 20, 1.2);
        for (const auto& r : requests) {
            // A file needs just the final text, so partial results stay off; on-device recognition
            // is demanded in each request, as audio must not leave the machine.
            EXPECT_FALSE(r->options.shouldReportPartialResults);
            EXPECT_TRUE(r->options.requiresOnDeviceRecognition);
        }
        // Each request's words are moved by where its audio starts: the word heard 0.5 s into
        // the second request names second 50 and lies at 50.5 s.
        ASSERT_EQ(segments.size(), 3u);
        EXPECT_EQ(texts(segments), (std::vector<std::string>{"s0", "s50", "s100"}));
        EXPECT_NEAR(segments[1].start, 50.5, 0.6);
        EXPECT_NEAR(segments[2].start, 100.5, 1.1);
        for (const auto& s : segments) EXPECT_EQ(s.speaker, Speaker::others);

        ASSERT_GE(f.reports.size(), 3u);
        EXPECT_EQ(f.reports.front(), (std::pair<double, std::string>{0, "Transcribing…"}));
        EXPECT_EQ(f.reports.back(), (std::pair<double, std::string>{1, "Finished"}));
        // Progress must not go back, even if requests finish in another order than they started.
        for (std::size_t i = 1; i < f.reports.size(); ++i) EXPECT_GE(f.reports[i].first, f.reports[i - 1].first);
        // With one thread the reports follow the chunks, 50 / 120 ≈ 0.417 and then 100 / 120 ≈
        // 0.833. With three the order of finishing is open, so the values between the ends are not
        // fixed.
        if (threads == 1) {
            EXPECT_NEAR(f.reports[1].first, 50.0 / 120, 0.01);
            EXPECT_NEAR(f.reports[2].first, 100.0 / 120, 0.01);
        }
        EXPECT_EQ(f.recognizer->liveTasks(), 0u);
    }
}

TEST(LegacyEngine, ParallelRequestsStayBoundedAndInOrder) {
    Fixture f;
    // Later requests answer first.
    f.recognizer->script = [](const test::ScriptedRequest& r, std::size_t i) {
        Reply reply = nameTheSecond(r, i);
        // Request 0 waits 90 ms and request 5 waits 15 ms. The test i < 6 also keeps the unsigned
        // subtraction from wrapping round.
        reply.delay = std::chrono::milliseconds(i < 6 ? (6 - i) * 15 : 0);
        return reply;
    };
    const auto file = f.dir / "five-minutes.wav";
    // 300 s make six requests of 50 s, more than the two threads can run together, so both the
    // limit and the reordering are put to use.
    writeCountingFile(file, 300);
    auto segments = LegacyEngine::transcribeFile(file, "en-US", std::nullopt, f.progress(), {}, f.options(2));
    EXPECT_EQ(texts(segments), (std::vector<std::string>{"s0", "s50", "s100", "s150", "s200", "s250"}));
    EXPECT_LE(f.recognizer->mostRunning(), 2u);
    // A call without a speaker leaves the segments without one.
    EXPECT_EQ(segments.front().speaker, std::nullopt);
}

TEST(LegacyEngine, ShortFilesAndSilentChunks) {
    Fixture f;
    const auto shortFile = f.dir / "short.wav";
    // 0.3 s is about 4800 samples at 16 kHz, below the 8001 that nameTheSecond needs, so the
    // answer is "short".
    writeCountingFile(shortFile, 0.3);
    auto segments = LegacyEngine::transcribeFile(shortFile, "en-US", std::nullopt, f.progress(), {}, f.options());
    EXPECT_EQ(texts(segments), std::vector<std::string>{"short"});
    // Fractions of a file under 1 s count against 1 s; a single request goes from 0 to 1.
    ASSERT_EQ(f.reports.size(), 3u);
    EXPECT_EQ(f.reports[0].first, 0);
    EXPECT_NEAR(f.reports[1].first, 0.3, 0.02);
    EXPECT_EQ(f.reports[2], (std::pair<double, std::string>{1, "Finished"}));

    // A chunk in which nothing was said contributes nothing and is no failure.
    Fixture g;
    g.recognizer->script = [](const test::ScriptedRequest& r, std::size_t i) {
        // The second request reports silence through an error. The third must still give "s100":
        // the empty chunk keeps its place in the file.
        if (i == 1) return Reply{{}, speech::RecognitionError{std::string(speech::errorDomain), 1110, "No speech"}};
        return nameTheSecond(r, i);
    };
    const auto file = g.dir / "two-minutes.wav";
    writeCountingFile(file, 120);
    EXPECT_EQ(texts(LegacyEngine::transcribeFile(file, "en-US", std::nullopt, g.progress(), {}, g.options(2))),
              (std::vector<std::string>{"s0", "s100"}));
}

TEST(LegacyEngine, FailuresEndTheCallAndJoinEveryRequest) {
    Fixture f;
    f.recognizer->script = [](const test::ScriptedRequest& r, std::size_t i) {
        Reply reply = nameTheSecond(r, i);
        if (i == 1) reply.error = speech::RecognitionError{std::string(speech::errorDomain), 1701, "decoder broke"};
        // With these replies the call can return early only if the one failure also stops the
        // requests that are still waiting.
        if (i != 1) reply.never = true;  // the others would never end by themselves
        return reply;
    };
    const auto file = f.dir / "three-minutes.wav";
    // 180 s make four requests, 50 + 50 + 50 + 30, one for each of the four threads.
    writeCountingFile(file, 180);
    try {
        LegacyEngine::transcribeFile(file, "en-US", std::nullopt, f.progress(), {}, f.options(4));
        ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::failed);
        EXPECT_STREQ(e.what(), "Transcription failed: decoder broke");
    }
    EXPECT_EQ(f.recognizer->liveTasks(), 0u);
    // A failed call must not claim to be finished, whatever progress it reported before.
    for (const auto& r : f.reports) EXPECT_NE(r.second, "Finished");
}

TEST(LegacyEngine, AStuckRecognitionEndsTheCall) {
    Fixture f;
    // The last field is never: the request gives neither words nor an error, so nothing but the
    // timeout can end it.
    f.recognizer->script = [](const test::ScriptedRequest&, std::size_t) { return Reply{{}, {}, {}, true}; };
    const auto file = f.dir / "one-minute.wav";
    writeCountingFile(file, 60);
    auto options = f.options(2);
    options.requestTimeout = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    try {
        LegacyEngine::transcribeFile(file, "en-US", std::nullopt, f.progress(), {}, options);
        ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::failed);
    }
    // Far above the 200 ms timeout, to leave room for a slow machine, yet low enough to notice a
    // call that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(f.recognizer->liveTasks(), 0u);
}

TEST(LegacyEngine, CancellingEndsTheCallEvenWhileARequestRuns) {
    Fixture f;
    f.recognizer->script = [](const test::ScriptedRequest&, std::size_t) { return Reply{{}, {}, {}, true}; };
    const auto file = f.dir / "two-minutes.wav";
    writeCountingFile(file, 120);
    // The task's stop token goes into transcribeFile; this is how cancel() reaches the running
    // call.
    Task<std::vector<Segment>> job([&](std::stop_token stop) {
        return LegacyEngine::transcribeFile(file, "en-US", std::nullopt, f.progress(), stop, f.options(1));
    });
    // Cancelling waits until a request has started; otherwise the stop could arrive before
    // recognition and the case in question would not be tested.
    ASSERT_TRUE(f.recognizer->waitForRequests(1));
    job.cancel();
    ASSERT_TRUE(job.waitFor(std::chrono::seconds(5)));
    // get() hands on the exception that ended the job.
    EXPECT_THROW(job.get(), Cancelled);
    EXPECT_EQ(f.recognizer->liveTasks(), 0u);
}

TEST(LegacyEngine, ReaderFailuresPassThrough) {
    Fixture f;
    const auto text = f.dir / "notes.wav";
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the file is read.
    std::ofstream(text) << "not audio at all";
    // The reader's AudioError arrives as it is, not wrapped in an EngineError.
    EXPECT_THROW(LegacyEngine::transcribeFile(text, "en-US", std::nullopt, f.progress(), {}, f.options()), AudioError);
    EXPECT_TRUE(f.recognizer->requests().empty());
}
