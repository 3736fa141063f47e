#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech_recognizer.h"

// A scripted stand-in for the older recogniser: records what requests receive and answers
// either by script (on a thread of its own, once the request's audio has ended) or when the
// test says so.
namespace quillora::test {

class ScriptedRequest : public speech::RecognitionRequest {
public:
    explicit ScriptedRequest(speech::RequestOptions options) : options(options) {}

    void append(const audio::PcmBuffer& buffer) override;
    void endAudio() override;

    const speech::RequestOptions options;
    double seconds() const;
    std::vector<float> samples() const;
    bool audioEnded() const;
    bool answered() const;
    // Holds append() until open() is called (to show who waits on the request).
    void close();
    void open();

    // Answers from the calling thread (ignored once the request has ended).
    void partial(const std::string& text, std::vector<speech::TranscriptionSegment> wordsSoFar = {});
    void finalResult(std::vector<speech::TranscriptionSegment> segments);
    void fail(int code, const std::string& description = "scripted failure",
              std::string domain = std::string(speech::errorDomain));

private:
    friend class ScriptedRecognizer;
    friend class ScriptedTask;
    void deliver(const speech::RecognitionResult* result, const speech::RecognitionError* error);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<float> samples_;
    bool audioEnded_ = false;
    bool answered_ = false;
    bool closed_ = false;
    speech::ResultHandler handler_;
    std::mutex deliverMutex_;  // one answer at a time, as from one recogniser thread
    std::function<void()> onAnswered_;
};

// What a scripted request answers once its audio has ended.
struct Reply {
    std::vector<speech::TranscriptionSegment> segments;  // the final result, unless `error`
    std::optional<speech::RecognitionError> error;
    std::chrono::milliseconds delay{0};
    bool never = false;  // never answers; ends only when cancelled
};

class ScriptedRecognizer : public speech::Recognizer {
public:
    using Script = std::function<Reply(const ScriptedRequest& request, std::size_t index)>;

    std::string locale = "en-US";
    bool onDevice = true;
    std::optional<speech::RecognitionError> warmUpError;
    // None: the test answers through the requests.
    Script script;

    std::string localeID() const override { return locale; }
    bool supportsOnDeviceRecognition() const override { return onDevice; }
    std::shared_ptr<speech::RecognitionRequest> makeRequest(const speech::RequestOptions& options) override;
    std::unique_ptr<speech::RecognitionTask> start(std::shared_ptr<speech::RecognitionRequest> request,
                                                   speech::ResultHandler handler) override;
    std::optional<speech::RecognitionError> warmUp() override { return warmUpError; }

    // Started requests, in order.
    std::vector<std::shared_ptr<ScriptedRequest>> requests() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Most requests running (started, not yet answered) at once; running now; tasks alive.
    std::size_t mostRunning() const;
    std::size_t running() const;
    std::size_t liveTasks() const;

private:
    friend class ScriptedTask;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<ScriptedRequest>> requests_;
    std::size_t running_ = 0, mostRunning_ = 0, liveTasks_ = 0;
};

class ScriptedRecognizerService : public speech::RecognizerService {
public:
    speech::Authorization status = speech::Authorization::authorized;
    std::optional<speech::Authorization> answer = speech::Authorization::authorized;  // none: never answers
    int asked = 0;
    std::vector<std::string> locales;
    std::map<std::string, std::shared_ptr<ScriptedRecognizer>> recognizers;

    speech::Authorization authorizationStatus() override { return status; }
    void requestAuthorization(std::function<void(speech::Authorization)> done) override;
    std::vector<std::string> supportedLocales() override { return locales; }
    std::shared_ptr<speech::Recognizer> makeRecognizer(const std::string& localeID) override;

    ~ScriptedRecognizerService() override;

private:
    std::vector<std::thread> answering_;
};

// A word of a scripted result.
speech::TranscriptionSegment word(const std::string& text, double start, double end);

}  // namespace quillora::test
