/*
 * Checks the decisions made before any transcription starts: whether speech recognition may be
 * used, and which languages can be offered. A scripted service stands in for the system, so a test
 * sets a status, an answer or a list of locales and looks at the outcome. The call to
 * supportedLocaleIDs() without a service is the exception and depends on the models installed on
 * the machine.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.h"
#include "engine/engine_error.h"
#include "platform/task.h"
#include "engine/support/scripted_recognizer.h"

using namespace quillora;
using speech::Authorization;

TEST(Engine, LegacyPermission) {
    struct Case {
        Authorization status;
        // What the service answers if it is asked. Where the status is already settled, this is
        // the opposite of the expected outcome, so asking needlessly and believing the answer
        // would fail the row.
        std::optional<Authorization> answer;
        bool allowed;
        int asked;
    };
    const std::vector<Case> cases = {
        {Authorization::authorized, Authorization::denied, true, 0},
        {Authorization::denied, Authorization::authorized, false, 0},
        {Authorization::restricted, Authorization::authorized, false, 0},
        {Authorization::notDetermined, Authorization::authorized, true, 1},
        {Authorization::notDetermined, Authorization::denied, false, 1},
        {Authorization::notDetermined, Authorization::restricted, false, 1},
    };
    for (const auto& c : cases) {
        test::ScriptedRecognizerService service;
        service.status = c.status;
        service.answer = c.answer;
        if (c.allowed) {
            EXPECT_NO_THROW(Engine::ensureLegacyPermission(service)) << static_cast<int>(c.status);
        } else {
            try {
                Engine::ensureLegacyPermission(service);
                ADD_FAILURE() << "allowed with status " << static_cast<int>(c.status);
            } catch (const EngineError& e) {
                EXPECT_EQ(e.kind(), EngineError::Kind::notAllowed);
                EXPECT_STREQ(e.what(),
                             "Speech recognition is not allowed for Quillora. Allow it in your system's privacy "
                             "settings.");
            }
        }
        EXPECT_EQ(service.asked, c.asked) << static_cast<int>(c.status);
    }
}

TEST(Engine, WaitingForAnAnswerCanBeCancelled) {
    test::ScriptedRecognizerService service;
    service.status = Authorization::notDetermined;
    service.answer = std::nullopt;  // the question is never answered
    // Declared before the thread that captures it, so the jthread has joined before the source is
    // destroyed.
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    EXPECT_THROW(Engine::ensureLegacyPermission(service, stop.get_token()), Cancelled);
}

TEST(Engine, LegacyLanguagesAreThoseRecognisedOnTheDevice) {
    test::ScriptedRecognizerService service;
    service.locales = {"fr-FR", "en-US", "de-DE", "en-GB"};
    auto onDevice = std::make_shared<test::ScriptedRecognizer>();
    auto online = std::make_shared<test::ScriptedRecognizer>();
    // This flag alone sets de-DE apart from the two languages expected below.
    online->onDevice = false;
    service.recognizers = {{"fr-FR", onDevice}, {"en-US", onDevice}, {"de-DE", online}};  // no recogniser for en-GB
    // The order is that of service.locales; sorted by name, en-US would come first.
    EXPECT_EQ(Engine::supportedLocaleIDs(service), (std::vector<std::string>{"fr-FR", "en-US"}));
}

TEST(Engine, SystemLanguagesComeFromTheInstalledModels) {
    // Debian's English model is installed with the build's dependencies; no speech analyser on Linux.
    auto ids = Engine::supportedLocaleIDs();
    // Looks for one entry, since further installed models may add others.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "en-US"), ids.end());
}

TEST(Engine, DownloadLine) {
    EXPECT_EQ(Engine::downloadingLine("German (Germany)"), "Downloading the German (Germany) speech model…");
}
