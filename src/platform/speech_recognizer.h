#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pcm_buffer.h"

// The older on-device speech recogniser: a recogniser per language that takes buffer requests
// (16 kHz mono float) and answers with partial and final transcriptions of timed segments.
namespace quillora::speech {

enum class Authorization { notDetermined, denied, restricted, authorized };

// One recognised word: text as it should be shown, times from the start of the request's audio.
struct TranscriptionSegment {
    std::string substring;
    double timestamp = 0;
    double duration = 0;
    bool operator==(const TranscriptionSegment&) const = default;
};

struct Transcription {
    std::string formattedString;
    // In partial results, the words so far (they may still change); may be empty.
    std::vector<TranscriptionSegment> segments;
    bool operator==(const Transcription&) const = default;
};

struct RecognitionResult {
    Transcription bestTranscription;
    bool isFinal = false;
    // Seconds of the request's audio decoded so far.
    double decoded = 0;
};

struct RecognitionError {
    std::string domain;
    int code = 0;
    std::string description;
};

// Errors of this recogniser carry this domain.
inline constexpr std::string_view errorDomain = "quillora.speech";
namespace ErrorCode {
inline constexpr int nothingRecognised = 203;  // the audio held nothing the model could match
inline constexpr int noSpeech = 1110;          // no word was heard
inline constexpr int cancelled = 301;
inline constexpr int modelUnavailable = 1700;  // the language's model could not be loaded
inline constexpr int decodingFailed = 1701;
}  // namespace ErrorCode

// The format requests take: 32-bit float, 16000 Hz, one channel, non-interleaved.
audio::AudioFormat requestFormat();

struct RequestOptions {
    bool requiresOnDeviceRecognition = true;
    bool shouldReportPartialResults = true;
    bool addsPunctuation = true;
    // Partial results that only say how far decoding has come (empty transcriptions), about
    // every half second of audio, even when partial texts are off.
    bool reportsProgress = false;
};

// Audio to recognise. May be fed before and after its task starts; ends with endAudio().
class RecognitionRequest {
public:
    virtual ~RecognitionRequest() = default;
    // Copies the buffer (requestFormat(); other formats are ignored). Never blocks on recognition.
    virtual void append(const audio::PcmBuffer& buffer) = 0;
    virtual void endAudio() = 0;
};

// Called on a thread of the recogniser's choosing: partial results, then exactly one ending
// (a final result or an error). Exactly one of the two pointers is set.
using ResultHandler = std::function<void(const RecognitionResult* result, const RecognitionError* error)>;

// A running recognition. Destroying it cancels it and waits until its handler will not be
// called again.
class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;
    // Ends the recognition soon with a cancellation error (nothing when it has already ended).
    virtual void cancel() = 0;
};

class Recognizer {
public:
    virtual ~Recognizer() = default;
    virtual std::string localeID() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    virtual std::shared_ptr<RecognitionRequest> makeRequest(const RequestOptions& options) = 0;
    // A request is started once. The handler must not destroy the task it belongs to.
    virtual std::unique_ptr<RecognitionTask> start(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) = 0;
    // Blocks until the recogniser can run (its model loaded); the error when it cannot.
    virtual std::optional<RecognitionError> warmUp() { return std::nullopt; }
    // Like warmUp(), and keeps what it loaded for this recogniser alone while it exists, so its
    // requests (which then take turns) never wait for other users of the language. A stop
    // ends the wait with an error of code ErrorCode::cancelled.
    virtual std::optional<RecognitionError> reserve(std::stop_token) { return warmUp(); }
};

// The system's recognition service: authorisation, languages, recognisers.
class RecognizerService {
public:
    virtual ~RecognizerService() = default;
    virtual Authorization authorizationStatus() = 0;
    // Asks the user once; `done` is called once, on any thread.
    virtual void requestAuthorization(std::function<void(Authorization)> done) = 0;
    // Language identifiers (BCP-47) that have a recogniser.
    virtual std::vector<std::string> supportedLocales() = 0;
    // None when the language has no recogniser.
    virtual std::shared_ptr<Recognizer> makeRecognizer(const std::string& localeID) = 0;
};

// The process's service (PocketSphinx), made on first use and shared.
std::shared_ptr<RecognizerService> systemRecognizerService();

}  // namespace quillora::speech
