#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/pcm_buffer.h"

namespace quillora::audio {

// A track's sound passing from one record stream to another (the default device changed). A
// device that was idle can take seconds to deliver its first sound, so the old stream records
// until the new one delivers; the track then changes over at a moment of the streams' own
// clocks: the old stream's sound up to the cut, the new one's from it, nothing twice and nothing
// out of order. The cut is where the new stream's sound begins, or where the old one's had
// already reached if that is later.
class StreamHandover {
public:
    using Clock = std::chrono::steady_clock;
    using DeliverFn = std::function<void(const PcmBuffer&, Clock::time_point began)>;

    // Sound of the stream in use goes to `deliver`, less what sounded from the cut on (once
    // there is one) and what sounded before the sound that already went out.
    void current(const PcmBuffer& buffer, Clock::time_point began, const DeliverFn& deliver);
    // Sound of the stream that is to take over waits for takeOver(); the first sets the cut.
    void next(const PcmBuffer& buffer, Clock::time_point began);
    // The stream that is to take over has delivered.
    bool cutSet() const { return cut_.has_value(); }
    std::optional<Clock::time_point> cut() const { return cut_; }
    // The stream in use has delivered everything up to the cut: it may go.
    bool reachedCut() const { return cut_ && reached_ && *reached_ >= *cut_; }
    // The stream that was to take over is the one in use now: what it delivered goes out from
    // the cut on (or from where the old one's sound reached, when it took over before it
    // delivered anything), and so does its sound from now on through current().
    void takeOver(const DeliverFn& deliver);
    // The stream that was to take over went: its sound is forgotten, the stream in use goes on.
    void abandon();
    // Forgets everything (the tap stopped or starts over).
    void reset();

private:
    std::optional<Clock::time_point> reached_;  // where the sound that went out ends
    std::optional<Clock::time_point> cut_;
    std::optional<Clock::time_point> from_;     // sound before this went out already
    struct Held {
        std::unique_ptr<PcmBuffer> buffer;
        Clock::time_point began;
    };
    std::vector<Held> held_;
};

}  // namespace quillora::audio
