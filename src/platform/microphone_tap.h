#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pcm_buffer.h"

namespace quillora::audio {

// The microphone: a PulseAudio record stream on the default source (low latency), handing over
// buffers of 4096 frames on the sound server's thread. A default source that is the monitor of
// an output is not a microphone. Works the same on PipeWire through its PulseAudio server.
class MicrophoneTap {
public:
    static constexpr std::uint32_t framesPerBuffer = 4096;
    // Called on the sound server's thread; the buffer is lent for the call only.
    using BufferFn = std::function<void(const PcmBuffer&)>;
    // The audio configuration changed (another default source, the source went away, the
    // stream was moved or failed). Called on the sound server's thread; must not block.
    using ChangeFn = std::function<void()>;

    // Connects to the sound server. Throws MediaError when none answers.
    MicrophoneTap();
    ~MicrophoneTap();
    MicrophoneTap(const MicrophoneTap&) = delete;
    MicrophoneTap& operator=(const MicrophoneTap&) = delete;

    // The default source's format as buffers arrive (32-bit float planes at its rate and
    // channel count); none when there is no microphone.
    std::optional<AudioFormat> inputFormat();
    // The default source's name; empty when there is none.
    std::string sourceName();

    // Starts recording (or resumes after pause()). Throws MediaError (also without a microphone).
    void start(BufferFn onBuffer, ChangeFn onChange);
    void pause();
    // Ends recording; buffers already handed over stay delivered. Also done by the destructor.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::audio
