#include "engine/chunked_recognition.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_error.h"
#include "platform/task.h"

namespace quillora {

struct ChunkedRecognition::Board {
    std::mutex m;
    std::condition_variable_any cv;
};

struct ChunkedRecognition::Answer {
    bool done = false;
    std::vector<TimedWord> words;
    std::optional<speech::RecognitionError> error;
};

ChunkedRecognition::ChunkedRecognition(std::shared_ptr<speech::Recognizer> recognizer, double total,
                                       ProgressFn progress, std::stop_token stop,
                                       const LegacyEngine::Options& options)
    : recognizer_(std::move(recognizer)),
      total_(std::max(total, 1.0)),
      progress_(std::move(progress)),
      stop_(std::move(stop)),
      options_(options),
      threads_(options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency())),
      board_(std::make_shared<Board>()) {}

ChunkedRecognition::~ChunkedRecognition() { cancelAll(); }

void ChunkedRecognition::cancelAll() {
    for (auto& p : running_) p.task->cancel();
    running_.clear();  // each task waits for its handler's last call
}

void ChunkedRecognition::add(const audio::PcmBuffer& buffer, double time) {
    throwIfCancelled(stop_);
    auto copy = buffer.copy();  // the reader reuses its buffer
    if (!copy) return;
    if (chunk_.empty()) chunkStart_ = time;
    chunkLength_ += copy->seconds();
    chunk_.push_back(std::move(copy));
    if (chunkLength_ >= options_.chunkSeconds) submit();
}

void ChunkedRecognition::submit() {
    settle(threads_ - 1);
    auto request = recognizer_->makeRequest(speech::RequestOptions{true, false, true});
    for (const auto& b : chunk_) request->append(*b);
    request->endAudio();

    Pending p;
    p.offset = chunkStart_;
    p.seconds = chunkLength_;
    p.started = std::chrono::steady_clock::now();
    p.answer = std::make_shared<Answer>();
    p.task = recognizer_->start(request, [board = board_, answer = p.answer, offset = p.offset](
                                             const speech::RecognitionResult* result,
                                             const speech::RecognitionError* error) {
        {
            std::lock_guard lock(board->m);
            if (answer->done) return;
            if (result && result->isFinal) {
                answer->words = LegacyEngine::words(result->bestTranscription, offset);
            } else if (error) {
                answer->error = *error;
            } else {
                return;  // a partial result
            }
            answer->done = true;
        }
        board->cv.notify_all();
    });
    running_.push_back(std::move(p));
    chunk_.clear();
    chunkLength_ = 0;
}

void ChunkedRecognition::settle(std::size_t limit) {
    for (;;) {
        // Take in every request that has answered.
        std::vector<Pending> answered;
        {
            std::lock_guard lock(board_->m);
            for (auto it = running_.begin(); it != running_.end();) {
                if (it->answer->done) {
                    answered.push_back(std::move(*it));
                    it = running_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& p : answered) {
            if (p.answer->error && !LegacyEngine::isSilence(*p.answer->error))
                throw EngineError::failed(p.answer->error->description);
            done_.emplace_back(p.offset, std::move(p.answer->words));
            recognised_ += p.seconds;
            if (progress_) progress_(std::min(recognised_ / total_, 1.0), Engine::transcribingLine);
        }
        answered.clear();  // joins their finished tasks, outside the board's lock
        if (running_.size() <= limit) return;

        // Wait for the next answer; a request that never answers must not hold the file forever.
        std::unique_lock lock(board_->m);
        auto oldest = std::min_element(running_.begin(), running_.end(), [](const Pending& a, const Pending& b) {
                          return a.started < b.started;
                      })->started;
        auto deadline = oldest + options_.requestTimeout;
        bool any = board_->cv.wait_until(lock, stop_, deadline, [&] {
            return std::any_of(running_.begin(), running_.end(), [](const Pending& p) { return p.answer->done; });
        });
        if (stop_.stop_requested()) throw Cancelled{};
        if (!any && std::chrono::steady_clock::now() >= deadline)
            throw EngineError::failed("the speech recogniser stopped answering");
    }
}

std::vector<TimedWord> ChunkedRecognition::finish() {
    throwIfCancelled(stop_);
    if (!chunk_.empty()) submit();
    settle(0);
    std::sort(done_.begin(), done_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TimedWord> words;
    for (auto& [offset, w] : done_) words.insert(words.end(), w.begin(), w.end());
    return words;
}

}  // namespace quillora
