/*
 * Plays a speech recogniser for tests: requests collect the audio given to them, and answers come
 * from a script on a worker thread or straight from the test. start() lists the request, gives it
 * the handler and makes the task. Scripted answers, test answers and cancellations all pass
 * through deliver(), which lets one final result or error out. The recogniser and each request
 * guard their state with an m_ of their own, released before the handler runs. The recogniser must
 * outlive its tasks, which refer back to it.
 */
#include "engine/support/scripted_recognizer.h"

#include <stop_token>
#include <thread>

namespace quillora::test {

using namespace speech;

void ScriptedRequest::append(const audio::PcmBuffer& buffer) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !closed_; });
    // Audio that comes after endAudio(), or in another format, is dropped silently, so seconds()
    // does not grow.
    if (audioEnded_ || buffer.format() != requestFormat()) return;
    const float* s = buffer.floatChannel(0);
    samples_.insert(samples_.end(), s, s + buffer.frameLength());
}

void ScriptedRequest::endAudio() {
    {
        std::lock_guard lock(m_);
        audioEnded_ = true;
    }
    cv_.notify_all();
}

double ScriptedRequest::seconds() const {
    std::lock_guard lock(m_);
    // At 16000 samples a second, 8000 samples give 0.5.
    return samples_.size() / 16000.0;
}

std::vector<float> ScriptedRequest::samples() const {
    std::lock_guard lock(m_);
    return samples_;
}

bool ScriptedRequest::audioEnded() const {
    std::lock_guard lock(m_);
    return audioEnded_;
}

bool ScriptedRequest::answered() const {
    std::lock_guard lock(m_);
    return answered_;
}

void ScriptedRequest::close() {
    std::lock_guard lock(m_);
    closed_ = true;
}

void ScriptedRequest::open() {
    {
        std::lock_guard lock(m_);
        closed_ = false;
    }
    cv_.notify_all();
}

void ScriptedRequest::deliver(const RecognitionResult* result, const RecognitionError* error) {
    // Held while the handler runs, so answers from several threads reach it one by one. The
    // handler must not answer this same request on its own thread, as the mutex is not recursive.
    std::lock_guard serial(deliverMutex_);
    ResultHandler handler;
    std::function<void()> onAnswered;
    {
        std::lock_guard lock(m_);
        // An answer given before start() has set a handler is lost, and so is one that follows a
        // final result or an error.
        if (answered_ || !handler_) return;
        handler = handler_;
        if (error || (result && result->isFinal)) {
            answered_ = true;
            onAnswered = onAnswered_;
        }
    }
    // Both callbacks run with m_ free, so the handler can call answered() or samples(). The
    // request counts as running until the handler returns: if it was the only one and its handler
    // starts another, running() reaches 2.
    handler(result, error);
    if (onAnswered) onAnswered();
    cv_.notify_all();
}

void ScriptedRequest::partial(const std::string& text, std::vector<TranscriptionSegment> wordsSoFar) {
    RecognitionResult r{Transcription{text, std::move(wordsSoFar)}, false};
    deliver(&r, nullptr);
}

void ScriptedRequest::finalResult(std::vector<TranscriptionSegment> segments) {
    std::string text;
    // The text has to be built before the segments are moved away; "hello" and "world" give "hello
    // world".
    for (const auto& s : segments) text += (text.empty() ? "" : " ") + s.substring;
    RecognitionResult r{Transcription{text, std::move(segments)}, true};
    deliver(&r, nullptr);
}

void ScriptedRequest::fail(int code, const std::string& description, std::string domain) {
    RecognitionError e{std::move(domain), code, description};
    deliver(nullptr, &e);
}

class ScriptedTask : public RecognitionTask {
public:
    ScriptedTask(ScriptedRecognizer& owner, std::shared_ptr<ScriptedRequest> request, ScriptedRecognizer::Script script,
                 std::size_t index)
        : owner_(owner), request_(std::move(request)) {
        // Without a script no thread starts, and the test answers through the request.
        if (script)
            worker_ = std::jthread([this, script, index](std::stop_token stop) { run(stop, script, index); });
    }

    ~ScriptedTask() override {
        // A request still open is answered as cancelled. The join comes before the count falls, so
        // once liveTasks() is 0 no worker is running.
        cancel();
        if (worker_.joinable()) worker_.join();
        std::lock_guard lock(owner_.m_);
        --owner_.liveTasks_;
        owner_.cv_.notify_all();
    }

    void cancel() override {
        if (worker_.joinable())
            worker_.request_stop();
        else
            request_->fail(ErrorCode::cancelled, "cancelled");
    }

private:
    void run(std::stop_token stop, const ScriptedRecognizer::Script& script, std::size_t index) {
        std::condition_variable_any cv;
        std::mutex m;
        std::stop_callback wake(stop, [&] {
            std::lock_guard lock(m);
            cv.notify_all();
        });
        // Wait for the end of the audio.
        while (!stop.stop_requested() && !request_->audioEnded()) {
            std::unique_lock lock(m);
            // The request signals its own condition variable, not this one, so the end of the
            // audio is polled for every 2 ms; a stop cuts the wait short through `wake`.
            cv.wait_for(lock, std::chrono::milliseconds(2));
        }
        if (!stop.stop_requested()) {
            Reply reply = script(*request_, index);
            std::unique_lock lock(m);
            if (reply.never)
                cv.wait(lock, stop, [] { return false; });
            else
                cv.wait_for(lock, stop, reply.delay, [] { return false; });
            if (!stop.stop_requested()) {
                // The handler may cancel this task while it is being answered; request_stop() then
                // runs `wake` on this thread, which would deadlock if m were still locked.
                lock.unlock();
                if (reply.error)
                    request_->fail(reply.error->code, reply.error->description, reply.error->domain);
                else
                    request_->finalResult(reply.segments);
                return;
            }
        }
        request_->fail(ErrorCode::cancelled, "cancelled");
    }

    ScriptedRecognizer& owner_;
    std::shared_ptr<ScriptedRequest> request_;
    std::jthread worker_;
};

std::shared_ptr<RecognitionRequest> ScriptedRecognizer::makeRequest(const RequestOptions& options) {
    return std::make_shared<ScriptedRequest>(options);
}

std::unique_ptr<RecognitionTask> ScriptedRecognizer::start(std::shared_ptr<RecognitionRequest> request,
                                                           ResultHandler handler) {
    auto scripted = std::dynamic_pointer_cast<ScriptedRequest>(request);
    std::size_t index = 0;
    {
        std::lock_guard lock(m_);
        index = requests_.size();
        requests_.push_back(scripted);
        mostRunning_ = std::max(mostRunning_, ++running_);
        ++liveTasks_;
    }
    {
        std::lock_guard lock(scripted->m_);
        scripted->handler_ = std::move(handler);
        scripted->onAnswered_ = [this] {
            std::lock_guard lock(m_);
            --running_;
            cv_.notify_all();
        };
    }
    cv_.notify_all();
    // The task comes last because its worker may answer at once, and deliver() drops an answer
    // that finds no handler.
    return std::make_unique<ScriptedTask>(*this, scripted, script, index);
}

std::vector<std::shared_ptr<ScriptedRequest>> ScriptedRecognizer::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

bool ScriptedRecognizer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t ScriptedRecognizer::mostRunning() const {
    std::lock_guard lock(m_);
    return mostRunning_;
}

std::size_t ScriptedRecognizer::running() const {
    std::lock_guard lock(m_);
    return running_;
}

std::size_t ScriptedRecognizer::liveTasks() const {
    std::lock_guard lock(m_);
    return liveTasks_;
}

void ScriptedRecognizerService::requestAuthorization(std::function<void(Authorization)> done) {
    ++asked;
    if (!answer) return;
    // The answer comes on another thread, as the system's does.
    answering_.emplace_back([done = std::move(done), a = *answer] { done(a); });
}

ScriptedRecognizerService::~ScriptedRecognizerService() {
    // Destroying a std::thread that has not been joined would end the process.
    for (auto& t : answering_) t.join();
}

std::shared_ptr<Recognizer> ScriptedRecognizerService::makeRecognizer(const std::string& localeID) {
    auto it = recognizers.find(localeID);
    return it == recognizers.end() ? nullptr : it->second;
}

// Takes an end time but stores a duration: 1.0 to 1.5 becomes start 1.0, length 0.5.
TranscriptionSegment word(const std::string& text, double start, double end) {
    return TranscriptionSegment{text, start, end - start};
}

}  // namespace quillora::test
