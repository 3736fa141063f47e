#pragma once
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/speech_recognizer.h"

// Services every speech path shares: the languages that can be transcribed here, the speech
// permission of the older recogniser, and the status lines of progress reports.
namespace quillora::Engine {

// Status lines of file transcription and live preparation.
inline constexpr const char* transcribingLine = "Transcribing…";
inline constexpr const char* finishedLine = "Finished";
// While a speech model is fetched; `languageName` is the language's display name.
std::string downloadingLine(const std::string& languageName);

// Language identifiers (BCP-47, such as "en-US") that can be transcribed on this device.
// Blocks while the model folders are looked at; run it off the main thread. Never throws.
std::vector<std::string> supportedLocaleIDs();
// The older recogniser's part: each locale whose recogniser can be made and works on the device.
std::vector<std::string> supportedLocaleIDs(speech::RecognizerService& legacy);

// Returns when the older recogniser may be used; throws EngineError::notAllowed otherwise.
// Asks the user only when nothing has been decided yet; Cancelled when stopped while asking.
void ensureLegacyPermission(speech::RecognizerService& service, std::stop_token stop = {});
void ensureLegacyPermission(std::stop_token stop = {});

}  // namespace quillora::Engine
