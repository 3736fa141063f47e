#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/pcm_buffer.h"

namespace quillora::speech {

// One unit of analyser input: a buffer the analyser owns, and optionally where it starts in
// the audio (seconds). Inputs without a start time are taken as one contiguous stream.
struct AnalyzerInput {
    std::shared_ptr<const audio::PcmBuffer> buffer;
    std::optional<double> startTime;
};

// The analyser's input: an unbounded queue with one writing end and one reader. Writing never
// waits; a yield after finish() is ignored.
class AnalyzerInputStream {
public:
    // False when the stream has already been finished (the input is dropped).
    bool yield(AnalyzerInput input);
    // End of input: the reader gets what was queued, then none.
    void finish();
    bool finished() const;

    // The next input, waiting for one; none once finished and drained. Throws Cancelled when
    // `stop` is requested while waiting.
    std::optional<AnalyzerInput> next(std::stop_token stop = {});
    std::size_t queued() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<AnalyzerInput> queue_;
    bool finished_ = false;
};

}  // namespace quillora::speech
