/*
 * Recognises a long recording by gathering buffers into chunks and running a request for each,
 * several at once. add() copies buffers until a chunk is long enough, submit() starts its request,
 * settle() collects answers and holds the number running to a limit, and finish() sorts the words
 * by chunk offset. Request handlers may run on other threads, so they touch just the shared Board,
 * Meter and Answer, not the object itself. The chunk, the running list and the collected words
 * have no lock, so add() and finish() must not overlap.
 */
#include "engine/chunked_recognition.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_error.h"
#include "platform/task.h"

namespace quillora {

// The mutex guards the contents of the Answers until they are done. Handlers hold the board by
// shared pointer.
struct ChunkedRecognition::Board {
    std::mutex m;
    std::condition_variable_any cv;
};

// Progress of all requests, reported in order from whichever thread moved it.
struct ChunkedRecognition::Meter {
    // Smaller steps than this are not reported (a thousand at most per file).
    static constexpr double step = 0.001;

    std::mutex m;
    ProgressFn progress;
    double total = 1;
    double settled = 0;                // seconds of requests that have answered
    std::map<int, double> decoding;    // seconds decoded of each running request
    double reported = 0;

    // Keeps the highest figure, capped at the request's length: for a 50 s request, reports of 20,
    // 18 and 53 are held as 20, 20 and 50.
    void decoded(int id, double seconds, double limit) {
        std::lock_guard lock(m);
        auto it = decoding.find(id);
        if (it == decoding.end()) return;  // answered already
        it->second = std::max(it->second, std::min(seconds, limit));
        report();
    }
    // Swaps the partial figure for the full length under one lock, so no report sees the request
    // missing or counted twice. A 50 s request that had decoded 30 s raises the sum by 20.
    void answered(int id, double seconds) {
        std::lock_guard lock(m);
        decoding.erase(id);
        settled += seconds;
        report();
    }
    // With `m` held, so reports leave in the order they were made.
    void report() {
        double sum = settled;
        for (const auto& [id, s] : decoding) sum += s;
        const double fraction = std::min(sum / total, 1.0);
        // With a total of 600 s a report needs at least 0.6 s of new audio. A last move smaller
        // than that goes unreported.
        if (!progress || fraction < reported + step) return;
        reported = fraction;
        progress(fraction, Engine::transcribingLine);
    }
};

// Once `done` is set under the board's lock the handler changes nothing more, which lets settle()
// read the words and the error after releasing it.
struct ChunkedRecognition::Answer {
    bool done = false;
    std::vector<TimedWord> words;
    std::optional<speech::RecognitionError> error;
};

// The total is at least 1, so the meter never divides by zero. A thread count of 0 means the
// hardware's, which may itself be unknown and given as 0, hence the inner floor of 1.
ChunkedRecognition::ChunkedRecognition(std::shared_ptr<speech::Recognizer> recognizer, double total,
                                       ProgressFn progress, std::stop_token stop,
                                       const LegacyEngine::Options& options)
    : recognizer_(std::move(recognizer)),
      total_(std::max(total, 1.0)),
      stop_(std::move(stop)),
      options_(options),
      threads_(options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency())),
      board_(std::make_shared<Board>()),
      meter_(std::make_shared<Meter>()) {
    meter_->progress = std::move(progress);
    meter_->total = total_;
}

ChunkedRecognition::~ChunkedRecognition() { cancelAll(); }

// Must run without the board's lock: a handler's last call may need it while the clearing waits
// for that call. Cancelling all tasks before clearing lets them wind down together.
void ChunkedRecognition::cancelAll() {
    for (auto& p : running_) p.task->cancel();
    running_.clear();  // each task waits for its handler's last call
}

void ChunkedRecognition::add(const audio::PcmBuffer& buffer, double time) {
    throwIfCancelled(stop_);
    auto copy = buffer.copy();  // the reader reuses its buffer
    if (!copy) return;
    // The first buffer's time becomes the offset added to the chunk's word times.
    if (chunk_.empty()) chunkStart_ = time;
    chunkLength_ += copy->seconds();
    chunk_.push_back(std::move(copy));
    // A chunk ends on a buffer boundary, so it can run over: with a limit of 50 s and buffers of 4
    // s it closes at 52 s.
    if (chunkLength_ >= options_.chunkSeconds) submit();
}

void ChunkedRecognition::submit() {
    // Makes room before starting: with 4 threads it returns once at most 3 requests run. The count
    // is at least 1, so the subtraction cannot wrap.
    settle(threads_ - 1);
    speech::RequestOptions options{true, false, true};
    options.reportsProgress = true;
    auto request = recognizer_->makeRequest(options);
    for (const auto& b : chunk_) request->append(*b);
    request->endAudio();

    Pending p;
    p.id = nextID_++;
    p.offset = chunkStart_;
    p.seconds = chunkLength_;
    p.started = std::chrono::steady_clock::now();
    p.answer = std::make_shared<Answer>();
    {
        std::lock_guard lock(meter_->m);
        // Entered before the start, because the handler may be called at once and decoded()
        // ignores ids it does not know.
        meter_->decoding[p.id] = 0;
    }
    p.task = recognizer_->start(request, [board = board_, meter = meter_, answer = p.answer, offset = p.offset,
                                          id = p.id, seconds = p.seconds](const speech::RecognitionResult* result,
                                                                          const speech::RecognitionError* error) {
        if (result && !result->isFinal) {
            meter->decoded(id, result->decoded, seconds);
            return;
        }
        {
            std::lock_guard lock(board->m);
            // The first final result or error decides; later calls are dropped.
            if (answer->done) return;
            if (result && result->isFinal) {
                answer->words = LegacyEngine::words(result->bestTranscription, offset);
            } else if (error) {
                answer->error = *error;
            } else {
                return;
            }
            answer->done = true;
        }
        board->cv.notify_all();
    });
    running_.push_back(std::move(p));
    chunk_.clear();
    chunkLength_ = 0;
}

// Each round collects what is done, then sleeps only if too many still run. A failure is thrown
// from here, on the caller's thread, and not from the handler.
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
            // Silence lands here too, with no words, so its seconds still count towards progress.
            done_.emplace_back(p.offset, std::move(p.answer->words));
            meter_->answered(p.id, p.seconds);
        }
        answered.clear();  // joins their finished tasks, outside the board's lock
        if (running_.size() <= limit) return;

        // Wait for the next answer; a request that never answers must not hold the file forever.
        std::unique_lock lock(board_->m);
        // More than `limit` are running, so the list is not empty here.
        auto oldest = std::min_element(running_.begin(), running_.end(), [](const Pending& a, const Pending& b) {
                          return a.started < b.started;
                      })->started;
        // Each request is timed from its own start. With a timeout of 60 s and starts at 0 and 20
        // s, the wait ends at 60, or at 80 once the first has answered.
        auto deadline = oldest + options_.requestTimeout;
        bool any = board_->cv.wait_until(lock, stop_, deadline, [&] {
            return std::any_of(running_.begin(), running_.end(), [](const Pending& p) { return p.answer->done; });
        });
        // A stop also ends the wait, so it is tested before the deadline.
        if (stop_.stop_requested()) throw Cancelled{};
        if (!any && std::chrono::steady_clock::now() >= deadline)
            throw EngineError::failed("the speech recogniser stopped answering");
    }
}

std::vector<TimedWord> ChunkedRecognition::finish() {
    throwIfCancelled(stop_);
    if (!chunk_.empty()) submit();
    settle(0);
    // Chunks settle in any order; sorting by offset puts them back in the file's order.
    std::sort(done_.begin(), done_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TimedWord> words;
    for (auto& [offset, w] : done_) words.insert(words.end(), w.begin(), w.end());
    return words;
}

}  // namespace quillora
