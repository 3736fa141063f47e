/*
 * Drives ModernEngine::resolve and ensureModel against scripted speech and asset doubles, and
 * checks which asset calls are made, what progress is reported and which error comes out. The
 * fixture gives one event log to the doubles and to the progress recorder, so positions in that
 * log prove the order of events across them. A test sets fields on the scripted assets, calls
 * ensure, and then reads the log, the recorded reports or the caught error.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "core/locales.h"
#include "engine/engine_error.h"
#include "engine/modern_engine.h"
#include "platform/task.h"
#include "engine/support/speech_doubles.h"

using namespace quillora;
using namespace quillora::testing;
using namespace std::chrono_literals;

namespace {

struct Fixture {
    // Has to stay the first member: the initializers below use this pointer, and members are
    // initialized in declaration order.
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<ScriptedAnalysis> analysis = std::make_shared<ScriptedAnalysis>(log);
    std::shared_ptr<ScriptedAssets> assets = std::make_shared<ScriptedAssets>(log);
    ProgressRecorder progress{log};

    // Builds a new context on each call around the same shared doubles. The 10 ms poll keeps the
    // download tests short and also sets the wait in expectNoReportAfterReturn.
    ModernEngine::Context context() const {
        ModernEngine::Context c;
        c.services = {analysis, assets};
        c.downloadPoll = 10ms;
        return c;
    }
    std::shared_ptr<speech::SpeechTranscriber> module(const std::string& locale = "en-US") {
        return analysis->makeTranscriber(locale, {});
    }
    // Runs ensureModel on the calling thread, so whatever it throws reaches the test. The default
    // stop token has no stop source behind it and so can never ask for a stop.
    void ensure(const std::string& locale = "en-US", std::stop_token stop = {}) {
        ModernEngine::ensureModel(module(locale), locale, progress.fn(), stop, context());
    }
    // Marks the return of ensureModel in the log, gives a poll left running several intervals
    // to show itself, and expects no report after the mark.
    void expectNoReportAfterReturn() const {
        log->add("ensure returned");
        std::this_thread::sleep_for(5 * context().downloadPoll);
        const auto events = log->events();
        // The mark was added just above, so this is not the -1 that indexOf gives for a missing
        // entry. The cast would turn -1 into a huge start index and the loop would check nothing.
        const int returned = log->indexOf("ensure returned");
        for (std::size_t i = static_cast<std::size_t>(returned); i < events.size(); ++i)
            EXPECT_FALSE(events[i].starts_with("progress")) << events[i];
    }
    // Keeps the order of the log, so comparing with a list also checks that a release comes before
    // the reserve it makes room for.
    std::vector<std::string> reservations() const {
        std::vector<std::string> out;
        for (const auto& e : log->events())
            if (e.starts_with("reserve ") || e.starts_with("release ")) out.push_back(e);
        return out;
    }
};

// Catches only EngineError; another exception type passes through and fails the test in gtest.
// When nothing is thrown it records a failure and still returns an error, so the caller's own
// checks can run.
template <class F>
EngineError engineErrorOf(F&& f) {
    try {
        f();
    } catch (const EngineError& e) {
        return e;
    }
    ADD_FAILURE() << "no EngineError thrown";
    return EngineError::failed("none");
}

}  // namespace

TEST(ModernEngineResolve, ReturnsTheEquivalentSupportedLocaleOrNamesTheIdentifierPassed) {
    Fixture f;
    EXPECT_EQ(ModernEngine::resolve("en-US", f.context()), "en-US");
    EXPECT_EQ(ModernEngine::resolve("en_US", f.context()), "en-US");
    const EngineError e = engineErrorOf([&] { ModernEngine::resolve("xx-YY", f.context()); });
    EXPECT_EQ(e.kind(), EngineError::Kind::languageNotSupported);
    EXPECT_EQ(e.detail(), Locales::displayNameOrID("xx-YY"));
}

TEST(ModernEngineModel, ReservesTheLanguageMakingRoomOnlyWhenTheListIsFull) {
    struct Case {
        const char* name;
        std::vector<std::string> reserved;
        std::size_t maximum;
        std::vector<std::string> expected;
    };
    // Room is made by giving up the first entry, and only that one: with three reserved and a
    // maximum of 2, a single release is followed by the reserve. With a maximum of 0 and an empty
    // list there is nothing to release, yet the reserve is still tried. The spelling "en-us" does
    // not count as "en-US" already reserved, so at a maximum of 1 it is the entry released.
    const Case cases[] = {
        {"already reserved", {"fr-FR", "en-US"}, 2, {}},
        {"room left", {"fr-FR"}, 2, {"reserve en-US"}},
        {"full", {"fr-FR", "de-DE"}, 2, {"release fr-FR", "reserve en-US"}},
        {"over full", {"fr-FR", "de-DE", "it-IT"}, 2, {"release fr-FR", "reserve en-US"}},
        {"empty with no room", {}, 0, {"reserve en-US"}},
        {"same language, other spelling", {"en-us"}, 1, {"release en-us", "reserve en-US"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.assets->reserved = c.reserved;
        f.assets->maximum = c.maximum;
        f.ensure();
        EXPECT_EQ(f.reservations(), c.expected);
        EXPECT_TRUE(f.progress.reports().empty());  // installed: no report at all
    }
}

TEST(ModernEngineModel, ARefusedReservationDoesNotStopAnInstalledModel) {
    Fixture f;
    f.assets->refuseReservation = true;
    EXPECT_NO_THROW(f.ensure());
    // Not throwing would also hold if ensureModel returned early at the refusal; this entry shows
    // that it still asked for the model's status.
    EXPECT_GE(f.log->indexOf("status en-US"), 0);
}

TEST(ModernEngineModel, StatusDecidesWhetherAnythingIsFetched) {
    {
        SCOPED_TRACE("unsupported");
        Fixture f;
        f.assets->assetStatus = speech::AssetStatus::unsupported;
        const EngineError e = engineErrorOf([&] { f.ensure(); });
        EXPECT_EQ(e.kind(), EngineError::Kind::languageNotSupported);
        EXPECT_EQ(e.detail(), Locales::displayNameOrID("en-US"));
        EXPECT_EQ(f.log->indexOf("request"), -1);
    }
    {
        SCOPED_TRACE("supported, nothing to fetch");
        Fixture f;
        f.assets->assetStatus = speech::AssetStatus::supported;
        // Without a request there is nothing to download, and then no progress is reported either,
        // not even the report at 0.
        f.assets->offerRequest = false;
        EXPECT_NO_THROW(f.ensure());
        EXPECT_GE(f.log->indexOf("request"), 0);
        EXPECT_EQ(f.log->indexOf("download"), -1);
        EXPECT_TRUE(f.progress.reports().empty());
    }
}

TEST(ModernEngineModel, DownloadReportsTheLineAtOnceThenPollsAndStopsWhenItReturns) {
    Fixture f;
    f.assets->assetStatus = speech::AssetStatus::downloading;
    // Four equal steps give the fractions 0.25, 0.5, 0.75 and 1; with the first report at 0 these
    // are the five distinct values expected below.
    f.assets->downloadSteps = 4;
    f.assets->downloadStepTime = 1ms;
    // Each step of the download waits until the poll has reported it, however slowly threads run.
    bool allPolled = true;
    f.assets->afterDownloadStep = [&](double fraction) {
        // A timeout is noted instead of blocking for good: the four steps wait at most 80 s
        // together, and the test then fails on allPolled.
        if (!f.progress.waitForFraction(fraction, 20s)) allPolled = false;
    };
    f.ensure();
    f.expectNoReportAfterReturn();
    EXPECT_TRUE(allPolled);

    const std::string line = ModernEngine::downloadStatus(Locales::displayNameOrID("en-US"));
    // Spells the text out once, since comparing reports with downloadStatus alone would accept any
    // wording.
    EXPECT_EQ(line, "Downloading the " + Locales::displayNameOrID("en-US") + " speech model…");
    const auto reports = f.progress.reports();
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), std::make_pair(0.0, line));
    double last = 0;
    std::vector<double> fractions;
    for (const auto& [fraction, text] : reports) {
        EXPECT_EQ(text, line);
        EXPECT_GE(fraction, last);  // the poll reads a growing fraction
        last = fraction;
        // The poll may read the same fraction more than once, so repeats in a row are folded: 0,
        // 0, 0.25, 0.25 becomes 0, 0.25. Quarters are exact in binary, so comparing doubles with
        // == is sound here.
        if (fractions.empty() || fractions.back() != fraction) fractions.push_back(fraction);
    }
    EXPECT_EQ(fractions, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));

    // The progress at 0 comes before the download starts.
    EXPECT_LT(f.log->indexOf("progress 0.00 " + line), f.log->indexOf("download"));
}

TEST(ModernEngineModel, FailuresOfTheAssetServiceBecomeDownloadErrorsUnlessTheyAreEngineErrors) {
    {
        SCOPED_TRACE("request fails");
        Fixture f;
        f.assets->assetStatus = speech::AssetStatus::supported;
        f.assets->requestFailure = "the service is busy";
        const EngineError e = engineErrorOf([&] { f.ensure(); });
        EXPECT_EQ(e.kind(), EngineError::Kind::modelDownload);
        EXPECT_EQ(e.detail(), "the service is busy");
        EXPECT_TRUE(f.progress.reports().empty());
    }
    {
        SCOPED_TRACE("request raises an engine error");
        Fixture f;
        f.assets->assetStatus = speech::AssetStatus::supported;
        // An engine error raised by the service keeps its own kind and detail instead of being
        // wrapped as modelDownload.
        f.assets->throwEngineError = [] { throw EngineError::notOnDevice("Klingon"); };
        const EngineError e = engineErrorOf([&] { f.ensure(); });
        EXPECT_EQ(e.kind(), EngineError::Kind::notOnDevice);
        EXPECT_EQ(e.detail(), "Klingon");
    }
    {
        SCOPED_TRACE("download fails");
        Fixture f;
        f.assets->assetStatus = speech::AssetStatus::supported;
        f.assets->downloadFailure = "connection lost";
        const EngineError e = engineErrorOf([&] { f.ensure(); });
        // The poll has to end on the failure path too, not only when the download returns.
        f.expectNoReportAfterReturn();
        EXPECT_EQ(e.kind(), EngineError::Kind::modelDownload);
        EXPECT_EQ(std::string(e.what()),
                  "The speech model for this language could not be downloaded (connection lost). Check the internet "
                  "connection and try again. Your audio never leaves the device.");
        EXPECT_GE(f.log->indexOf("download failed"), 0);
    }
}

TEST(ModernEngineModel, UnexpectedFailuresOfTheAssetServiceGetAPlainReason) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string reason;
    };
    // The library's own message must not reach the user, unlike the text of a requestFailure,
    // which is kept as the detail. The thrown int does not derive from std::exception, so only a
    // catch-all handler can turn it into an engine error.
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "there was not enough memory"},
        {"library error", [] { throw std::out_of_range("vector::_M_range_check: __n (which is 3)"); },
         "something unexpected went wrong"},
        {"not an exception", [] { throw 42; }, "something unexpected went wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.assets->assetStatus = speech::AssetStatus::supported;
        f.assets->throwEngineError = c.fail;
        const EngineError e = engineErrorOf([&] { f.ensure(); });
        EXPECT_EQ(e.kind(), EngineError::Kind::modelDownload);
        EXPECT_EQ(e.detail(), c.reason);
        EXPECT_EQ(std::string(e.what()), "The speech model for this language could not be downloaded (" + c.reason +
                                             "). Check the internet connection and try again. Your audio never "
                                             "leaves the device.");
    }
}

TEST(ModernEngineModel, CancellingADownloadEndsThePollAndPassesTheCancellationOn) {
    Fixture f;
    f.assets->assetStatus = speech::AssetStatus::supported;
    // Run to its end this download would take 1000 × 50 ms = 50 s; the stop asked for after a step
    // is what ends it early.
    f.assets->downloadSteps = 1000;
    f.assets->downloadStepTime = 50ms;
    std::stop_source stop;
    f.assets->afterDownloadStep = [&](double) { stop.request_stop(); };  // cancelled under way
    EXPECT_THROW(f.ensure("en-US", stop.get_token()), Cancelled);
    f.expectNoReportAfterReturn();  // the poll has ended
    EXPECT_GE(f.log->indexOf("download"), 0);
    EXPECT_EQ(f.log->indexOf("download returned"), -1);
    // A cancellation is not a failed download: it leaves ensureModel as Cancelled and not as a
    // modelDownload error.
    EXPECT_EQ(f.log->indexOf("download failed"), -1);
}
