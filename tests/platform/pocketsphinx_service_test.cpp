#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/pocketsphinx_service.h"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::speech;

namespace {

const fs::path testData = "/usr/share/pocketsphinx/test/data";
const fs::path englishModel = "/usr/share/pocketsphinx/model/en-us";

// 16 kHz s16le raw audio as request buffers of `piece` frames, after `leadSilence` seconds of silence.
std::vector<std::unique_ptr<audio::PcmBuffer>> rawAudio(const fs::path& file, double leadSilence = 0,
                                                       std::uint32_t piece = 1365) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(static_cast<std::size_t>(leadSilence * 16000), 0.0f);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::int16_t s = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
        samples.push_back(s / 32768.0f);
    }
    std::vector<std::unique_ptr<audio::PcmBuffer>> out;
    for (std::size_t at = 0; at < samples.size(); at += piece) {
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(piece, samples.size() - at));
        auto b = audio::PcmBuffer::make(requestFormat(), n);
        b->setFrameLength(n);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, b->floatChannel(0));
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<std::unique_ptr<audio::PcmBuffer>> silence(double seconds) {
    auto b = audio::PcmBuffer::make(requestFormat(), static_cast<std::uint32_t>(seconds * 16000));
    b->setFrameLength(b->capacity());
    std::vector<std::unique_ptr<audio::PcmBuffer>> out;
    out.push_back(std::move(b));
    return out;
}

// Collects what a recognition hands back.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> partials;
    std::optional<RecognitionResult> final;
    std::optional<RecognitionError> error;
    int endings = 0;

    ResultHandler handler() {
        return [this](const RecognitionResult* r, const RecognitionError* e) {
            std::lock_guard lock(m);
            if (r && !r->isFinal) partials.push_back(r->bestTranscription.formattedString);
            if (r && r->isFinal) final = *r, ++endings;
            if (e) error = *e, ++endings;
            cv.notify_all();
        };
    }
    bool waitEnded(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return endings > 0; });
    }
};

PocketSphinxService::Options options(std::vector<fs::path> roots) {
    PocketSphinxService::Options o;
    o.roots = std::move(roots);
    return o;
}

void recognize(Recognizer& r, const std::vector<std::unique_ptr<audio::PcmBuffer>>& audio, Outcome& out,
               bool partials = false) {
    auto request = r.makeRequest(RequestOptions{true, partials, true});
    for (const auto& b : audio) request->append(*b);
    request->endAudio();
    auto task = r.start(request, out.handler());
    ASSERT_TRUE(out.waitEnded());
}

}  // namespace

TEST(PocketSphinxService, RecognisesSpeechWithWordTimes) {
    PocketSphinxService service(options({testData.parent_path().parent_path() / "model"}));
    EXPECT_EQ(service.supportedLocales(), std::vector<std::string>{"en-US"});
    auto r = service.makeRecognizer("en_us");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->localeID(), "en-US");
    EXPECT_TRUE(r->supportsOnDeviceRecognition());

    // Leading silence must not shift or garble the words: a fresh stream per request, no
    // silence removal. Six seconds outnumber the speech (a captured track whose first sound came
    // late is filled with that much).
    for (double lead : {0.0, 3.0, 6.0}) {
        Outcome out;
        recognize(*r, rawAudio(testData / "goforward.raw", lead), out);
        ASSERT_TRUE(out.final) << (out.error ? out.error->description : "");
        EXPECT_EQ(out.final->bestTranscription.formattedString, "Go forward ten meters.") << lead;
        const auto& segs = out.final->bestTranscription.segments;
        ASSERT_EQ(segs.size(), 4u);
        EXPECT_NEAR(segs[0].timestamp, lead + 0.46, 0.05);
        for (std::size_t i = 1; i < segs.size(); ++i) EXPECT_GE(segs[i].timestamp, segs[i - 1].timestamp);
        EXPECT_NEAR(segs[3].timestamp + segs[3].duration, lead + 2.12, 0.1);
        EXPECT_EQ(out.endings, 1);
    }
}

TEST(PocketSphinxService, ReusedDecoderGivesTheSameResult) {
    // A request's words and times must not depend on what its decoder heard before: the first
    // run is on a fresh decoder, the later ones follow other requests on the same decoder.
    PocketSphinxService::Options o = options({englishModel.parent_path()});
    o.maxDecoders = 1;  // every request runs on the same decoder
    PocketSphinxService service(o);
    auto r = service.makeRecognizer("en-US");
    ASSERT_NE(r, nullptr);
    const auto clip = rawAudio(testData / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav");
    std::vector<std::vector<TranscriptionSegment>> runs;
    for (const char* before : {"", "numbers.raw", "goforward.raw"}) {
        if (*before) {
            Outcome warm;
            recognize(*r, rawAudio(testData / before), warm);
        }
        Outcome out;
        recognize(*r, clip, out);
        ASSERT_TRUE(out.final) << before;
        runs.push_back(out.final->bestTranscription.segments);
    }
    EXPECT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
}

TEST(PocketSphinxService, SilenceIsNoSpeechNotAFailure) {
    PocketSphinxService service(options({englishModel.parent_path()}));
    auto r = service.makeRecognizer("en-US");
    Outcome out;
    recognize(*r, silence(2.0), out);
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(out.final);
    EXPECT_EQ(out.error->domain, errorDomain);
    EXPECT_EQ(out.error->code, ErrorCode::noSpeech);
}

TEST(PocketSphinxService, StreamsPartialResultsThenOneFinal) {
    PocketSphinxService service(options({englishModel.parent_path()}));
    auto r = service.makeRecognizer("en-US");
    auto request = r->makeRequest(RequestOptions{});
    Outcome out;
    auto task = r->start(request, out.handler());
    for (const auto& b : rawAudio(testData / "goforward.raw")) {
        request->append(*b);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::unique_lock lock(out.m);
        out.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !out.partials.empty(); });
    }
    request->endAudio();
    ASSERT_TRUE(out.waitEnded());
    ASSERT_FALSE(out.partials.empty());
    EXPECT_EQ(out.partials.front().substr(0, 1), "G");
    ASSERT_TRUE(out.final);
    EXPECT_EQ(out.final->bestTranscription.formattedString, "Go forward ten meters.");
    task.reset();
    EXPECT_EQ(out.endings, 1);
}

TEST(PocketSphinxService, CancelEndsAnOpenRequest) {
    PocketSphinxService service(options({englishModel.parent_path()}));
    auto r = service.makeRecognizer("en-US");
    auto request = r->makeRequest(RequestOptions{});
    Outcome out;
    auto task = r->start(request, out.handler());
    for (const auto& b : rawAudio(testData / "goforward.raw")) request->append(*b);
    task->cancel();  // the audio never ends
    ASSERT_TRUE(out.waitEnded());
    task.reset();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, ErrorCode::cancelled);
    EXPECT_EQ(out.endings, 1);

    // A request can run only once.
    Outcome again;
    auto second = r->start(request, again.handler());
    ASSERT_TRUE(again.waitEnded());
    EXPECT_TRUE(again.error);
}

TEST(PocketSphinxService, LanguagesWithoutAModelAndDamagedModels) {
    auto root = fs::temp_directory_path() / ("quillora-ps-" + std::to_string(std::random_device{}()));
    auto folder = root / "en-us";
    fs::create_directories(folder);
    fs::copy(englishModel / "en-us", folder / "en-us");
    fs::copy(englishModel / "cmudict-en-us.dict", folder);
    fs::copy(englishModel / "en-us.lm.bin", folder);
#if defined(__SANITIZE_ADDRESS__)
    // (Under the sanitizer models are not tried in a child process first.)
    std::filesystem::resize_file(folder / "en-us" / "mdef", 1000);
#else
    // A feature file the library cannot parse makes it end the process; it must not end ours.
    std::ofstream(folder / "en-us" / "feat.params") << "-feat bogus\n";
#endif

    PocketSphinxService service(options({root}));
    EXPECT_EQ(service.makeRecognizer("de-DE"), nullptr);
    auto r = service.makeRecognizer("en-US");
    ASSERT_NE(r, nullptr);
    auto failure = r->warmUp();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::modelUnavailable);
    EXPECT_NE(failure->description.find("English"), std::string::npos) << failure->description;

    Outcome out;
    recognize(*r, rawAudio(testData / "goforward.raw"), out);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, ErrorCode::modelUnavailable);
    fs::remove_all(root);
}

TEST(PocketSphinxService, CancelIsHeardWhileABacklogIsDecoded) {
    // A request that has fallen far behind (half a minute queued on a decoder slowed to a third
    // of real time) ends promptly when cancelled, not after its whole backlog.
    PocketSphinxService::Options o = options({englishModel.parent_path()});
    o.slowdown = 3.0;
    PocketSphinxService service(o);
    auto r = service.makeRecognizer("en-US");
    ASSERT_FALSE(r->warmUp());
    auto request = r->makeRequest(RequestOptions{});
    for (int i = 0; i < 12; ++i)
        for (const auto& b : rawAudio(testData / "goforward.raw")) request->append(*b);
    Outcome out;
    auto task = r->start(request, out.handler());
    {
        std::unique_lock lock(out.m);
        ASSERT_TRUE(out.cv.wait_for(lock, std::chrono::seconds(120), [&] { return !out.partials.empty(); }));
    }
    const auto cancelled = std::chrono::steady_clock::now();
    task->cancel();
    ASSERT_TRUE(out.waitEnded());
    // One slice is still decoded (well under a second; the margin is for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, ErrorCode::cancelled);
}

TEST(PocketSphinxService, AReservedDecoderIsOutsideThePoolsCap) {
    PocketSphinxService::Options o = options({englishModel.parent_path()});
    o.maxDecoders = 1;
    PocketSphinxService service(o);
    auto files = service.makeRecognizer("en-US");
    // An open request holds the pool's only decoder.
    auto open = files->makeRequest(RequestOptions{});
    Outcome openOut;
    auto openTask = files->start(open, openOut.handler());
    for (const auto& b : rawAudio(testData / "goforward.raw")) open->append(*b);
    {
        std::unique_lock lock(openOut.m);
        ASSERT_TRUE(openOut.cv.wait_for(lock, std::chrono::seconds(120), [&] { return !openOut.partials.empty(); }));
    }

    // Two recognisers that reserve a decoder of their own run at once, without waiting for it.
    auto a = service.makeRecognizer("en-US"), b = service.makeRecognizer("en-US");
    for (auto* rec : {a.get(), b.get()}) {
        auto reserving = std::async(std::launch::async, [rec] { return rec->reserve({}); });
        ASSERT_EQ(reserving.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_FALSE(reserving.get());
    }
    Outcome outA, outB;
    auto reqA = a->makeRequest(RequestOptions{}), reqB = b->makeRequest(RequestOptions{});
    auto taskA = a->start(reqA, outA.handler()), taskB = b->start(reqB, outB.handler());
    for (const auto& buf : rawAudio(testData / "goforward.raw")) reqA->append(*buf), reqB->append(*buf);
    reqA->endAudio();
    reqB->endAudio();
    for (auto* out : {&outA, &outB}) {
        ASSERT_TRUE(out->waitEnded());
        ASSERT_TRUE(out->final);
        EXPECT_EQ(out->final->bestTranscription.formattedString, "Go forward ten meters.");
    }

    // A request waiting for the pool's decoder ends at once when cancelled.
    auto waiting = files->makeRequest(RequestOptions{});
    Outcome waitingOut;
    auto waitingTask = files->start(waiting, waitingOut.handler());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waitingTask->cancel();
    // It ends while the open request still holds the decoder: it never waited for it.
    ASSERT_TRUE(waitingOut.waitEnded());
    {
        std::lock_guard lock(openOut.m);
        EXPECT_EQ(openOut.endings, 0) << "the open request ended first";
    }
    ASSERT_TRUE(waitingOut.error);
    EXPECT_EQ(waitingOut.error->code, ErrorCode::cancelled);

    open->endAudio();
    ASSERT_TRUE(openOut.waitEnded());
    ASSERT_TRUE(openOut.final);
    EXPECT_EQ(openOut.final->bestTranscription.formattedString, "Go forward ten meters.");
}

TEST(PocketSphinxService, ALiveDecodersNarrowerSearchKeepsItsAccuracy) {
    // A reserved decoder (a live transcriber's) searches more narrowly to cost less. On the
    // recorded speech that comes with the model, transcribed as streams, its word error rate
    // against the recordings' own transcription must stay within a point or two of the full
    // search's: a search narrowed too far loses words long before it saves much more.
    const fs::path librivox = testData / "librivox";
    std::vector<std::pair<fs::path, std::vector<std::string>>> clips;
    {
        std::ifstream in(librivox / "transcription");
        std::string line;
        while (std::getline(in, line)) {
            const auto open = line.rfind('('), close = line.rfind(')');
            ASSERT_NE(open, std::string::npos) << line;
            std::istringstream words(line.substr(0, open));
            std::vector<std::string> reference;
            for (std::string w; words >> w;)
                if (w != "<s>" && w != "</s>") reference.push_back(w);
            clips.emplace_back(librivox / (line.substr(open + 1, close - open - 1) + ".wav"), reference);
        }
    }
    ASSERT_EQ(clips.size(), 5u);
    clips.emplace_back(testData / "goforward.raw", std::vector<std::string>{"go", "forward", "ten", "meters"});

    auto heard = [](Recognizer& r, const fs::path& clip) {
        auto request = r.makeRequest(RequestOptions{true, true, true});
        Outcome out;
        auto task = r.start(request, out.handler());
        for (const auto& b : rawAudio(clip)) request->append(*b);
        {
            // Ended only once decoding has begun: a request whose audio has all arrived by then
            // is transcribed as a file (its cepstral mean taken from the whole), not as a stream.
            std::unique_lock lock(out.m);
            EXPECT_TRUE(out.cv.wait_for(lock, std::chrono::seconds(120), [&] { return !out.partials.empty(); })) << clip;
        }
        request->endAudio();
        EXPECT_TRUE(out.waitEnded()) << clip;
        std::vector<std::string> words;
        std::lock_guard lock(out.m);
        EXPECT_TRUE(out.final) << clip << ": " << (out.error ? out.error->description : "");
        if (!out.final) return words;
        for (const auto& seg : out.final->bestTranscription.segments) {
            std::string w;
            for (char c : seg.substring)
                if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'')
                    w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!w.empty()) words.push_back(w);
        }
        return words;
    };
    auto errors = [](const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
        std::vector<std::size_t> row(hyp.size() + 1);
        for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= ref.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= hyp.size(); ++j) {
                const std::size_t up = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
                diagonal = up;
            }
        }
        return row[hyp.size()];
    };

    std::size_t referenceWords = 0, fullErrors = 0, liveErrors = 0;
    for (const auto& [clip, reference] : clips) {
        // New decoders for each clip: both start from the model's own state.
        PocketSphinxService service(options({englishModel.parent_path()}));
        auto full = service.makeRecognizer("en-US"), live = service.makeRecognizer("en-US");
        ASSERT_FALSE(live->reserve({})) << clip;
        referenceWords += reference.size();
        fullErrors += errors(reference, heard(*full, clip));
        liveErrors += errors(reference, heard(*live, clip));
    }
    RecordProperty("word_errors", std::to_string(liveErrors) + " live, " + std::to_string(fullErrors) + " full, in " +
                                      std::to_string(referenceWords) + " words");
    const double fullRate = double(fullErrors) / referenceWords, liveRate = double(liveErrors) / referenceWords;
    EXPECT_LT(fullRate, 0.5);  // the recordings are understood at all
    EXPECT_LE(liveRate, fullRate + 0.02) << liveErrors << " errors live, " << fullErrors << " with the full search, in "
                                         << referenceWords << " words";
}

TEST(PocketSphinxService, AuthorisationIsASeam) {
    PocketSphinxService real;
    EXPECT_EQ(real.authorizationStatus(), Authorization::authorized);
    PocketSphinxService::Options o;
    o.authorization = Authorization::notDetermined;
    o.answer = Authorization::denied;
    PocketSphinxService refusing(o);
    EXPECT_EQ(refusing.authorizationStatus(), Authorization::notDetermined);
    std::optional<Authorization> answer;
    refusing.requestAuthorization([&](Authorization a) { answer = a; });
    EXPECT_EQ(answer, Authorization::denied);
}
