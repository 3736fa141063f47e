#pragma once
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/transcript.h"
#include "platform/pcm_buffer.h"

namespace quillora {

// Progress of long work: a fraction (0 to 1) and the status line shown. May be called from
// any thread and must not block.
using ProgressFn = std::function<void(double fraction, const std::string& status)>;

// What a live transcriber hands over at the end. `complete` is false when the transcript was
// cut short (a request that never delivered its final result, a failed result stream).
struct LiveResult {
    std::vector<Segment> segments;
    bool complete = true;
    bool operator==(const LiveResult&) const = default;
};

// A transcriber fed one track's audio while it is recorded.
class LiveTranscriber {
public:
    // (finished segments so far, not-yet-final text). Never called with the transcriber's lock held.
    using UpdateFn = std::function<void(const std::vector<Segment>&, const std::string&)>;

    virtual ~LiveTranscriber() = default;
    // Makes the transcriber ready; blocks (run it off the main thread); throws on failure.
    virtual void prepare(const ProgressFn& progress, std::stop_token stop = {}) = 0;
    // One buffer in the record format, on the audio thread: only copies and queues.
    virtual void append(const audio::PcmBuffer& buffer) = 0;
    // Ends the input and returns the final segments (times from the first buffer). Blocks;
    // never throws; later calls return the same result.
    virtual LiveResult finish() = 0;
};

}  // namespace quillora
