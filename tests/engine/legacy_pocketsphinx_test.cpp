// The legacy engines on the real recogniser (PocketSphinx with Debian's English model).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <future>
#include <random>

#include "engine/audio_tools.h"
#include "engine/engine_error.h"
#include "engine/legacy_engine.h"
#include "engine/legacy_live.h"
#include "engine/support/audio_fixtures.h"
#include "platform/pocketsphinx_service.h"
#include "platform/task.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

// "go forward ten meters", 16 kHz mono.
std::vector<float> goForward() {
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)) /
                      32768.0f);
    return out;
}

void writeFile(const std::filesystem::path& path, const std::vector<float>& samples) {
    test::writeWav(path, 16000, 1, static_cast<std::int64_t>(samples.size()),
                   [&](std::int64_t i, int) { return samples[static_cast<std::size_t>(i)]; }, test::WavSample::int16);
}

std::vector<float> withSilence(double before, const std::vector<float>& speech, double after = 0) {
    std::vector<float> out(static_cast<std::size_t>(before * 16000), 0.0f);
    out.insert(out.end(), speech.begin(), speech.end());
    out.resize(out.size() + static_cast<std::size_t>(after * 16000), 0.0f);
    return out;
}

std::string joined(const std::vector<Segment>& segments) {
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : " ") + s.text;
    return out;
}

// Feeds 16 kHz audio to a live transcriber in record-format buffers (48 kHz: each sample
// three times), all at once.
void feedLive(LiveTranscriber& live, const std::vector<float>& speech) {
    auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), 4096);
    std::size_t at = 0;
    while (at < speech.size() * 3) {
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, speech.size() * 3 - at));
        buffer->setFrameLength(n);
        for (std::uint32_t i = 0; i < n; ++i) buffer->floatChannel(0)[i] = speech[(at + i) / 3];
        live.append(*buffer);
        at += n;
    }
}

std::vector<std::unique_ptr<audio::PcmBuffer>> chunkOf(const std::vector<float>& samples) {
    auto b = audio::PcmBuffer::make(LegacyEngine::format(), static_cast<std::uint32_t>(samples.size()));
    b->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), b->floatChannel(0));
    std::vector<std::unique_ptr<audio::PcmBuffer>> chunk;
    chunk.push_back(std::move(b));
    return chunk;
}

const fs::path debianModels = "/usr/share/pocketsphinx/model";

}  // namespace

TEST(LegacyPocketSphinx, AModelChangedOnDiskFailsTheRequestNotTheProcess) {
    // The user's model folder changes between requests of one recogniser: each change fails
    // the next request with the engine's sentence; the process lives on, and once the folder
    // is whole again the next request works without a restart.
    test::TempDir data;
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string keptData = oldData ? oldData : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const fs::path folder = data / "Quillora/SpeechModels/en-US";
    auto install = [&] {
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy(debianModels / "en-us" / "en-us", folder / "en-us");
        fs::copy(debianModels / "en-us" / "cmudict-en-us.dict", folder);
        fs::copy(debianModels / "en-us" / "en-us.lm.bin", folder);
    };
    auto garbage = [](const fs::path& file, std::size_t bytes) {
        std::mt19937 random(7);
        std::string text(bytes, '\0');
        for (auto& c : text) c = static_cast<char>(random());
        const fs::path fresh = file.string() + ".new";
        std::ofstream(fresh, std::ios::binary) << text;
        fs::rename(fresh, file);  // replaced, as an editor or a download would
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool endsTheLibrary;  // the library itself would end the process: only tried in a child
    };
    const std::vector<Case> cases = {
        {"folder removed", [&] { fs::remove_all(folder); }, false},
        {"acoustic model truncated", [&] { fs::resize_file(folder / "en-us" / "mdef", 1000); }, false},
        {"acoustic model file removed", [&] { fs::remove(folder / "en-us" / "means"); }, false},
        {"language model truncated", [&] { fs::resize_file(folder / "en-us.lm.bin", 100); }, true},
        {"feature settings garbled", [&] { std::ofstream(folder / "en-us" / "feat.params") << "-feat bogus\n"; }, true},
        {"dictionary removed", [&] { fs::remove(folder / "cmudict-en-us.dict"); }, false},
        {"folder replaced by garbage",
         [&] {
             fs::remove_all(folder);
             fs::create_directories(folder / "en-us");
             for (const char* f : {"mdef", "means", "variances", "transition_matrices", "feat.params"})
                 garbage(folder / "en-us" / f, 3000);
             garbage(folder / "en-us.lm.bin", 5000);
             garbage(folder / "cmudict-en-us.dict", 5000);
         },
         true},
    };
    const auto speech = chunkOf(goForward());
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // (Under the sanitizer models are not tried in a child process first.)
        if (c.endsTheLibrary) continue;
#endif
        install();
        speech::PocketSphinxService service;  // the default folders, the user's one last
        auto recognizer = LegacyEngine::recognizer("en-US", service);
        ASSERT_EQ(LegacyEngine::recognize(speech, *recognizer, 0).size(), 4u) << c.name;
        c.damage();
        try {
            LegacyEngine::recognize(speech, *recognizer, 0);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Transcription failed: ", 0), 0u) << c.name << ": " << e.what();
        }
        install();
        EXPECT_EQ(LegacyEngine::recognize(speech, *recognizer, 0).size(), 4u) << c.name;
    }
    if (oldData)
        ::setenv("XDG_DATA_HOME", keptData.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(LegacyPocketSphinx, LiveTranscribersNeverWaitForTheSharedDecoders) {
    // One decoder may be shared (as on a one-processor machine) and a file's request holds it:
    // two live transcribers still prepare and recognise at once, each on a decoder of its own.
    speech::PocketSphinxService::Options o;
    o.roots = {debianModels};
    o.maxDecoders = 1;
    auto service = std::make_shared<speech::PocketSphinxService>(o);
    auto files = service->makeRecognizer("en-US");
    auto open = files->makeRequest(speech::RequestOptions{});
    std::promise<void> decoding;
    std::once_flag once;
    auto openTask = files->start(open, [&](const speech::RecognitionResult* r, const speech::RecognitionError*) {
        if (r) std::call_once(once, [&] { decoding.set_value(); });
    });
    open->append(*chunkOf(goForward()).front());
    ASSERT_EQ(decoding.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);

    LegacyLive::Options lo;
    lo.service = service;
    LegacyLive me("en-US", Speaker::me, {}, lo), others("en-US", Speaker::others, {}, lo);
    for (LegacyLive* live : {&me, &others}) {
        auto preparing = std::async(std::launch::async, [live] { live->prepare({}); });
        ASSERT_EQ(preparing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        preparing.get();
    }
    feedLive(me, withSilence(0.5, goForward(), 0.5));
    feedLive(others, withSilence(1.0, goForward(), 0.5));
    auto a = me.finish(), b = others.finish();
    EXPECT_TRUE(a.complete && b.complete);
    EXPECT_EQ(joined(a.segments), "Go forward ten meters.");
    EXPECT_EQ(joined(b.segments), "Go forward ten meters.");

    // A preparation that is stopped ends at once, whatever holds the decoders.
    LegacyLive third("en-US", std::nullopt, {}, lo);
    std::stop_source stop;
    stop.request_stop();
    auto preparing = std::async(std::launch::async, [&] { third.prepare({}, stop.get_token()); });
    ASSERT_EQ(preparing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(preparing.get(), Cancelled);
    openTask->cancel();
}

TEST(LegacyPocketSphinx, FinishIsBoundedWhenDecodingFallsBehind) {
    // The decoder runs slower than real time and a minute of audio arrives at once: finish()
    // gives up after its wait with the words recognised so far instead of decoding the backlog.
    speech::PocketSphinxService::Options o;
    o.roots = {debianModels};
    o.slowdown = 1.0;
    LegacyLive::Options lo;
    lo.service = std::make_shared<speech::PocketSphinxService>(o);
    lo.finishWait = std::chrono::seconds(3);
    std::promise<void> heard;
    std::once_flag once;
    LegacyLive live("en-US", std::nullopt,
                    [&](const std::vector<Segment>&, const std::string& text) {
                        if (text.find("Go forward ten meters") != std::string::npos)
                            std::call_once(once, [&] { heard.set_value(); });
                    },
                    lo);
    live.prepare({});
    // A steady noise (loud enough that it may carry speech, so it is decoded) after the speech.
    auto audio = goForward();
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    for (int i = 0; i < 16000 * 60; ++i) audio.push_back(noise(random));
    feedLive(live, audio);
    // The speech has been decoded; the long noise after it has not.
    ASSERT_EQ(heard.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto started = std::chrono::steady_clock::now();
    auto result = live.finish();
    // A slice and the stop follow the wait (well under a second; the margin is for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - started, lo.finishWait + std::chrono::seconds(3));
    EXPECT_FALSE(result.complete);
    EXPECT_NE(joined(result.segments).find("Go forward ten meters"), std::string::npos) << joined(result.segments);
}

TEST(LegacyPocketSphinx, TranscribesAFileWithItsTimes) {

    test::TempDir dir;
    for (double lead : {0.0, 3.0}) {
        const auto file = dir / ("speech-" + std::to_string(lead) + ".wav");
        writeFile(file, withSilence(lead, goForward()));
        auto segments = LegacyEngine::transcribeFile(file, "en-US", std::nullopt, {});
        ASSERT_EQ(segments.size(), 1u) << lead;
        EXPECT_EQ(segments[0].text, "Go forward ten meters.");
        EXPECT_NEAR(segments[0].start, lead + 0.46, 0.06);
        EXPECT_NEAR(segments[0].end, lead + 2.12, 0.12);
    }
}

TEST(LegacyPocketSphinx, SilenceGivesNoSegments) {
    test::TempDir dir;
    const auto file = dir / "silence.wav";
    writeFile(file, std::vector<float>(16000 * 4, 0.0f));
    EXPECT_TRUE(LegacyEngine::transcribeFile(file, "en-US", std::nullopt, {}).empty());
}

TEST(LegacyPocketSphinx, ParallelRequestsGiveTheSameTextAsOneByOne) {
    test::TempDir dir;
    std::vector<float> audio;
    for (int i = 0; i < 4; ++i) {
        auto part = withSilence(1.0, goForward());
        audio.insert(audio.end(), part.begin(), part.end());
    }
    const auto file = dir / "four-times.wav";
    writeFile(file, audio);
    std::vector<std::vector<Segment>> runs;
    for (unsigned threads : {1u, 4u}) {
        LegacyEngine::Options o;
        o.threads = threads;
        o.chunkSeconds = 3.8;  // one sentence per request
        runs.push_back(LegacyEngine::transcribeFile(file, "en-US", std::nullopt, {}, {}, o));
    }
    ASSERT_EQ(runs[0].size(), 4u);
    EXPECT_EQ(joined(runs[0]), joined(runs[1]));
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].start, runs[1][i].start);
        EXPECT_EQ(runs[0][i].end, runs[1][i].end);
    }
}

TEST(LegacyPocketSphinx, TranscribesLiveAudio) {
    LegacyLive live("en-US", Speaker::me, {});
    live.prepare({});
    feedLive(live, withSilence(1.0, goForward(), 1.0));
    auto result = live.finish();
    EXPECT_TRUE(result.complete);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].text, "Go forward ten meters.");
    EXPECT_NEAR(result.segments[0].start, 1.46, 0.1);
    EXPECT_EQ(result.segments[0].speaker, Speaker::me);
}

namespace {

// What a live transcriber has reported so far, with a wait for a condition on it.
struct LiveLines {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Segment> segments;
    std::string text;

    LiveTranscriber::UpdateFn fn() {
        return [this](const std::vector<Segment>& s, const std::string& t) {
            {
                std::lock_guard lock(m);
                segments = s;
                text = t;
            }
            cv.notify_all();
        };
    }
    // True once `count` lines are final and nothing is pending.
    bool waitFinal(std::size_t count) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return segments.size() >= count && text.empty(); });
    }
};

std::vector<float> spokenBySynthesizer(const fs::path& folder, const std::string& words) {
    const auto file = folder / "spoken.wav";
    if (test::run("espeak-ng -w " + test::quote(file) + " '" + words + "'") != 0) return {};
    std::vector<float> out;
    AudioTools::read(file, LegacyEngine::format(), [&](const audio::PcmBuffer& b, double) {
        out.insert(out.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    return out;
}

}  // namespace

TEST(LegacyPocketSphinx, ALiveLineIsFinalAsSoonAsTheSpeakerStops) {
    // Speech, then little more than a second of quiet: the line is final (with its speaker)
    // while the take goes on, whatever the quiet is made of; speech after a long quiet keeps
    // its time on the track's clock.
    test::TempDir dir;
    std::mt19937 random(9);
    std::uniform_real_distribution<float> lsb(-2.0f / 32768, 2.0f / 32768);
    std::normal_distribution<float> hiss(0.0f, 0.001f);
    struct Case {
        const char* name;
        std::vector<float> speech;
        const char* text;  // none: whatever the model makes of a synthetic voice
        std::function<float()> quiet;
    };
    const std::vector<Case> cases = {
        {"digital silence", goForward(), "Go forward ten meters.", [] { return 0.0f; }},
        {"near-digital silence", goForward(), "Go forward ten meters.", [&] { return lsb(random); }},
        {"faint noise", goForward(), "Go forward ten meters.", [&] { return hiss(random); }},
        {"synthetic voice in digital silence",
         spokenBySynthesizer(dir.path(), "Please share your screen so everybody can see the numbers."), nullptr,
         [] { return 0.0f; }},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.speech.empty()) << c.name;
        auto quiet = [&](double seconds) {
            std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
            for (auto& x : out) x = c.quiet();
            return out;
        };
        auto first = quiet(1.0);
        first.insert(first.end(), c.speech.begin(), c.speech.end());
        auto tail = quiet(1.2);
        first.insert(first.end(), tail.begin(), tail.end());

        LiveLines lines;
        LegacyLive live("en-US", Speaker::others, lines.fn());
        live.prepare({});
        feedLive(live, first);
        ASSERT_TRUE(lines.waitFinal(1)) << c.name;
        {
            std::lock_guard lock(lines.m);
            ASSERT_EQ(lines.segments.size(), 1u) << c.name;
            if (c.text) {
                EXPECT_EQ(lines.segments[0].text, c.text) << c.name;
            }
            EXPECT_EQ(lines.segments[0].speaker, Speaker::others) << c.name;
            EXPECT_GE(lines.segments[0].start, 0.95) << c.name;
            EXPECT_LE(lines.segments[0].end, 1.05 + static_cast<double>(c.speech.size()) / 16000) << c.name;
        }

        auto second = quiet(20);
        second.insert(second.end(), c.speech.begin(), c.speech.end());
        second.insert(second.end(), tail.begin(), tail.end());
        feedLive(live, second);
        ASSERT_TRUE(lines.waitFinal(2)) << c.name;
        auto result = live.finish();
        EXPECT_TRUE(result.complete) << c.name;
        ASSERT_EQ(result.segments.size(), 2u) << c.name;
        // The second speech lies where it was said.
        const double later = static_cast<double>(first.size()) / 16000 + 20;
        const double length = static_cast<double>(c.speech.size()) / 16000;
        EXPECT_GE(result.segments[1].start, later - 0.05) << c.name;
        EXPECT_LE(result.segments[1].end, later + length + 0.05) << c.name;
        if (c.text) {
            EXPECT_NEAR(result.segments[0].start, 1.46, 0.1) << c.name;
            EXPECT_NEAR(result.segments[1].start, later + 0.46, 0.1) << c.name;
        }
    }
}

TEST(LegacyPocketSphinx, ProgressMovesWithinEachChunkAndNeverBack) {
    test::TempDir dir;
    std::vector<float> audio;
    while (audio.size() < 16000 * 40) {
        auto part = withSilence(1.0, goForward());
        audio.insert(audio.end(), part.begin(), part.end());
    }
    const double total = static_cast<double>(audio.size()) / 16000;
    const auto file = dir / "long.wav";
    writeFile(file, audio);
    struct Case {
        const char* name;
        unsigned threads;
        double chunkSeconds;
    };
    for (const Case& c : {Case{"one chunk", 1, 50.0}, Case{"chunks side by side", 3, 15.0}}) {
        std::mutex m;
        std::vector<std::pair<double, std::string>> reports;
        LegacyEngine::Options o;
        o.threads = c.threads;
        o.chunkSeconds = c.chunkSeconds;
        auto segments = LegacyEngine::transcribeFile(
            file, "en-US", std::nullopt,
            [&](double fraction, const std::string& line) {
                std::lock_guard lock(m);
                reports.emplace_back(fraction, line);
            },
            {}, o);
        EXPECT_FALSE(segments.empty()) << c.name;
        ASSERT_GE(reports.size(), 3u) << c.name;
        EXPECT_EQ(reports.front(), std::make_pair(0.0, std::string("Transcribing…"))) << c.name;
        EXPECT_EQ(reports.back(), std::make_pair(1.0, std::string("Finished"))) << c.name;
        // Every second of audio decoded moves the bar: no step is longer than that.
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_GE(reports[i].first, reports[i - 1].first) << c.name << " at " << i;
            EXPECT_LE((reports[i].first - reports[i - 1].first) * total, 1.0) << c.name << " at " << i;
        }
    }
}
