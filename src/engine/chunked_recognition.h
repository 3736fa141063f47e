#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/timed_word.h"
#include "engine/legacy_engine.h"
#include "engine/live_transcriber.h"

namespace quillora {

// A file's audio recognised in chunks of about 50 s. Each chunk is an independent request on
// a freshly started stream, so several run at once and the words do not depend on the order
// in which they finish; at most `threads` are held at a time, so memory is bounded by that,
// not by the length of the file. Progress is the share of the audio decoded, counted within
// each running request as well, so it moves while a long chunk is being recognised; it never
// goes backwards.
class ChunkedRecognition {
public:
    // `total`: the audio's length in seconds (progress is the share of it recognised).
    ChunkedRecognition(std::shared_ptr<speech::Recognizer> recognizer, double total, ProgressFn progress,
                       std::stop_token stop, const LegacyEngine::Options& options);
    // Cancels what still runs and waits for it.
    ~ChunkedRecognition();
    ChunkedRecognition(const ChunkedRecognition&) = delete;
    ChunkedRecognition& operator=(const ChunkedRecognition&) = delete;

    // One buffer in LegacyEngine::format() starting at `time` seconds. May wait for a free slot.
    // Throws EngineError::failed (a request failed), Cancelled.
    void add(const audio::PcmBuffer& buffer, double time);
    // Recognises the rest and returns all words in time order. Throws as add().
    std::vector<TimedWord> finish();

private:
    struct Answer;
    struct Board;
    struct Meter;
    struct Pending {
        int id = 0;
        double offset = 0;
        double seconds = 0;
        std::chrono::steady_clock::time_point started;
        std::shared_ptr<Answer> answer;
        std::unique_ptr<speech::RecognitionTask> task;
    };

    void submit();
    // Takes in finished requests (in any order), reporting progress; waits while more than
    // `limit` are running. Throws the first failure.
    void settle(std::size_t limit);
    void cancelAll();

    std::shared_ptr<speech::Recognizer> recognizer_;
    double total_;
    std::stop_token stop_;
    LegacyEngine::Options options_;
    std::size_t threads_;

    std::vector<std::unique_ptr<audio::PcmBuffer>> chunk_;
    double chunkStart_ = 0;
    double chunkLength_ = 0;

    std::shared_ptr<Board> board_;
    std::shared_ptr<Meter> meter_;
    int nextID_ = 0;
    std::deque<Pending> running_;
    std::vector<std::pair<double, std::vector<TimedWord>>> done_;  // (offset, words)
};

}  // namespace quillora
