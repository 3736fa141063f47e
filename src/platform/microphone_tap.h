#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pcm_buffer.h"

namespace quillora::audio {

// The microphone: a PulseAudio record stream on the default source, handing over mono buffers
// of 4096 frames (at 44.1 and 48 kHz; see PulseRecordStream::bufferFrames) on the sound server's
// thread. It follows the default source by itself: a switch to another microphone, or the
// microphone going away, opens a stream on the new one and hands over to it once it runs, so
// little is lost (the buffers' times show what was). A default source that is the monitor of an
// output is not a microphone. The microphone recorded is kept delivering by a second, corked
// stream that never moves (see SourceHold), shown as "Microphone (kept ready)" in a mixer. When
// the sound server goes away (a crash, a restart) the tap keeps trying until one answers again
// and goes on recording from its default microphone. Works the same on PipeWire through its
// PulseAudio server. The calls come from one thread at a time (trouble() from any).
class MicrophoneTap {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t framesPerBuffer = 4096;
    // Called on the sound server's thread with its loop lock held; the buffer is lent for the
    // call only. `began` is when its first frame was heard, on the monotonic clock, by the
    // stream's own clock (see PulseRecordStream). Must only copy, write and post.
    using BufferFn = std::function<void(const PcmBuffer&, Clock::time_point began)>;
    // The tap cannot go on by itself: the default source is no microphone (none, or the
    // monitor of an output), or a stream on it could not be made or never ran. A switch to
    // another microphone, or a move by the user, is no change. Called on the sound server's
    // thread; must only post.
    using ChangeFn = std::function<void()>;

    // Connects to the sound server. Throws MediaError when none answers in time. A connection
    // that is lost later (the server restarted) is made anew in the background.
    MicrophoneTap();
    ~MicrophoneTap();
    MicrophoneTap(const MicrophoneTap&) = delete;
    MicrophoneTap& operator=(const MicrophoneTap&) = delete;

    // The default source's format (32-bit float at its rate and channel count); none when there
    // is no microphone. Buffers arrive at its rate in one channel: the server mixes its channels
    // down to their mean.
    std::optional<AudioFormat> inputFormat();
    // The default source's name; empty when there is none.
    std::string sourceName();

    // Starts recording (or resumes after pause()). Throws MediaError (also without a microphone,
    // while no server answers, and when the paused stream ended meanwhile: the next start makes
    // a new one).
    void start(BufferFn onBuffer, ChangeFn onChange);
    // Hands over what has arrived (the partial buffer too), then holds the stream.
    void pause();
    // Ends recording: what has arrived, the last partial buffer too, is handed over first; after
    // it returns no callback runs. Also done by the destructor.
    void stop();
    // While the sound server is away during a recording: the sentence that says so; else empty.
    std::string trouble() const;
    // The sound comes in fragments of about `fragment` (PulseRecordStream::defaultFragment until
    // set), now and in every stream the tap opens later. A change keeps the sound and its times
    // whole.
    void setFragment(std::chrono::milliseconds fragment);
    // The recording ends at `end`: stop() waits (bounded) for the sound up to it.
    void endAt(Clock::time_point end);
    // Buffers may gather in the connection for up to `interval` and come together (zero: each as
    // soon as it is read): the fewer wake-ups, the cheaper the take. The server then sends the
    // sound in steps of at most PulseRecordStream::defaultFragment whatever the fragment: what it
    // holds when it moves the stream to a new default microphone is lost. A switch of
    // microphones is followed at once whatever the interval (a second connection hears of it).
    // The stream's clock then tells less exactly when sound was lost (a suspended source): for a
    // take with one track only.
    void setDeliveryInterval(std::chrono::milliseconds interval);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::audio
