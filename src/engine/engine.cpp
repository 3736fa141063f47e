/*
 * Answers which languages can be transcribed and whether the older recogniser may be used. The
 * language list comes from the analyser where there is one, else from probing the older service;
 * the permission check turns the service's callback into a blocking wait that a stop can end.
 */
#include "engine/engine.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/engine_error.h"
#include "platform/speech_services.h"
#include "platform/task.h"

namespace quillora::Engine {

std::string downloadingLine(const std::string& languageName) {
    return "Downloading the " + languageName + " speech model…";
}

// Makes a recogniser for each locale just to ask it, so the cost grows with the list.
std::vector<std::string> supportedLocaleIDs(speech::RecognizerService& legacy) {
    std::vector<std::string> ids;
    for (const auto& id : legacy.supportedLocales()) {
        auto recognizer = legacy.makeRecognizer(id);
        if (recognizer && recognizer->supportsOnDeviceRecognition()) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> supportedLocaleIDs() {
    try {
        if (speech::SpeechServices::analyzerAvailable()) {
            auto analysis = speech::SpeechServices::system().analysis;
            if (analysis) return analysis->supportedLocales();
        }
        return supportedLocaleIDs(*speech::systemRecognizerService());
    } catch (...) {
        // A failure of either service gives an empty list, which keeps the promise not to throw.
        return {};
    }
}

void ensureLegacyPermission(speech::RecognizerService& service, std::stop_token stop) {
    using speech::Authorization;
    switch (service.authorizationStatus()) {
    case Authorization::authorized:
        return;
    case Authorization::denied:
    case Authorization::restricted:
        throw EngineError::notAllowed();
    case Authorization::notDetermined:
        break;
    }
    // The answer comes once, on a thread of the service's choosing.
    struct Answer {
        std::mutex m;
        std::condition_variable_any cv;
        std::optional<Authorization> value;
    };
    // Shared with the callback, since a stop can end this function while the service still holds
    // it.
    auto answer = std::make_shared<Answer>();
    service.requestAuthorization([answer](Authorization a) {
        {
            std::lock_guard lock(answer->m);
            if (answer->value) return;
            answer->value = a;
        }
        answer->cv.notify_all();
    });
    std::unique_lock lock(answer->m);
    // The wait gives false only when stopped without an answer; an answer already there is used
    // even if a stop came too.
    if (!answer->cv.wait(lock, stop, [&] { return answer->value.has_value(); })) throw Cancelled{};
    if (*answer->value != Authorization::authorized) throw EngineError::notAllowed();
}

void ensureLegacyPermission(std::stop_token stop) { ensureLegacyPermission(*speech::systemRecognizerService(), stop); }

}  // namespace quillora::Engine
