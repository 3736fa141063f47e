#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/media_error.h"
#include "platform/pcm_buffer.h"

namespace quillora::audio {

// There is no default output, or it has no monitor to record from.
class NoSoundOutput : public MediaError {
public:
    NoSoundOutput() : MediaError("No sound output was found.", "no sound output was found") {}
};

// This computer's own sound: a PulseAudio record stream on the monitor of the default output,
// as 32-bit float, 48 kHz, stereo (the output's own converter mixes any layout down to it). It
// follows the default output when that changes, reconnects when its stream is killed (the
// output unplugged), and when the sound server went away (a crash, a restart) it keeps trying
// until the server answers again. The stream never moves by itself: PulseAudio would otherwise
// move it onto the microphone when its output goes away. Works the same on PipeWire through its
// PulseAudio server. The calls come from one thread at a time (trouble() from any).
class MonitorTap {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t framesPerBuffer = 4096;
    // The format of every buffer: float, 48 kHz, 2 channels, planar.
    static AudioFormat format();

    // Called on the sound server's thread with the tap's loop lock held; the buffer is lent for
    // the call only. `began` is when its first frame sounded, on the monotonic clock, by the
    // stream's own clock: a jump in these times (a suspended output, a reconnect, a server that
    // was away) is sound that was never delivered; a buffer that merely came late keeps its time.
    using BufferFn = std::function<void(const PcmBuffer& buffer, Clock::time_point began)>;

    // Touches no sound server.
    MonitorTap();
    // Stops and joins the sound server's thread.
    ~MonitorTap();
    MonitorTap(const MonitorTap&) = delete;
    MonitorTap& operator=(const MonitorTap&) = delete;

    // Connects and starts recording the default output's monitor. Throws NoSoundOutput, or
    // MediaError whose reason says why the sound server could not be used.
    void start(BufferFn onBuffer);
    // Ends recording: what has arrived, the last partial buffer too, is handed over first; after
    // it returns no callback runs, and the sound server's thread is gone.
    void stop();

    // The output whose sound is recorded now; empty while there is none (between outputs).
    std::string sinkName() const;
    // How many streams were connected since start() (1 until the first reconnect).
    int connections() const;
    // While the sound server is away: the sentence that says so; empty otherwise.
    std::string trouble() const;
    // The sound comes in fragments of about `fragment` (PulseRecordStream::defaultFragment until
    // set), now and in every stream the tap opens later. A change keeps the sound and its times
    // whole. Before start() or while recording.
    void setFragment(std::chrono::milliseconds fragment);
    // The recording ends at `end`: stop() waits (bounded) for the sound up to it.
    void endAt(Clock::time_point end);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::audio
