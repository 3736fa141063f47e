#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace quillora::audio {

// When frame 0 of a record stream sounded, on the monotonic clock, from readings the sound
// server gives of the stream's clock. Readings agreeing within `jitter` are followed. One that
// differs more is a jump (sound the server never delivered), believed only when a reading taken
// after more sound came agrees with it: while a device is reconfigured (an idle output taking a
// low latency, a new stream joining it) the server's figures can be off for a moment, twice in a
// row, and believing that would first pull the sound earlier and then fill silence into the
// middle of a word.
class StreamClock {
public:
    static constexpr std::chrono::milliseconds jitter{40};

    enum class Outcome {
        followed,  // the reading agrees (or is the first): it is the origin now
        jumped,    // a doubted jump was confirmed: the origin moved by it
        doubted    // a jump waits for a reading after more sound
    };

    // `origin`: when frame 0 sounded by this reading (seconds on the monotonic clock), the
    // server having written `written` frames into the stream when it was taken.
    Outcome add(double origin, std::int64_t written);

    std::optional<double> origin() const { return origin_; }
    // A jump waits for its confirmation.
    bool doubting() const { return candidate_.has_value(); }

private:
    struct Candidate {
        double origin;
        std::int64_t written;
    };
    std::optional<double> origin_;
    std::optional<Candidate> candidate_;
};

}  // namespace quillora::audio
