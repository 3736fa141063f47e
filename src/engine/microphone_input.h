#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pcm_buffer.h"

namespace quillora {

// The microphone of one take as the recorder drives it; the system's is a sound-server tap,
// tests put in doubles. Every call may block on the sound server: call it off the main thread,
// one at a time.
class MicrophoneInput {
public:
    using Clock = std::chrono::steady_clock;
    // On the input's own thread; the buffer is lent for the call only. `began` is when its first
    // frame was heard, by the input's own clock (a jump in these times is sound never delivered).
    // Must only copy and write.
    using BufferFn = std::function<void(const audio::PcmBuffer&, Clock::time_point began)>;
    // The input cannot go on by itself (no microphone is left to follow, a stream that never
    // ran); a switch of microphones it follows on its own. On the input's own thread; must only
    // post.
    using ChangeFn = std::function<void()>;

    virtual ~MicrophoneInput() = default;
    // The microphone's format as buffers would arrive; none when there is no microphone.
    virtual std::optional<audio::AudioFormat> inputFormat() = 0;
    // Starts delivering (or resumes after pause()). Throws an Error.
    virtual void start(BufferFn onBuffer, ChangeFn onChange) = 0;
    virtual void pause() = 0;
    // Ends delivering; after it returns no callback runs. Never throws.
    virtual void stop() = 0;
    // While the input cannot deliver for a while (the sound server is away) and is trying to
    // come back by itself: the sentence that says so; else empty. From any thread, never blocks.
    virtual std::string trouble() const { return {}; }
    // The sound may come in fragments of about `fragment`: fewer wake-ups while nobody watches
    // the level or reads live text, a tenth of a second when someone does. A change adds no
    // silence and moves no time. Before start() or while recording.
    virtual void setFragment(std::chrono::milliseconds /*fragment*/) {}
    // The take ends at `end` (called before stop()): stop() hands over the sound up to it,
    // waiting a fragment at most for what is still on its way.
    virtual void endAt(Clock::time_point /*end*/) {}

    // The default microphone through the sound server. Connects: throws an Error when no
    // server answers.
    static std::unique_ptr<MicrophoneInput> system();
};

}  // namespace quillora
