#pragma once
#include <chrono>
#include <string>

namespace quillora {

class TrackSink;

// A source of this computer's own sound (the other people on a call) for a meeting's second
// track. Both calls block: the recorder runs them off the main thread.
class SystemAudioSource {
public:
    virtual ~SystemAudioSource() = default;
    // From now on delivers the computer's sound to `sink` (its consume()); throws an Error whose
    // description the recorder shows. The sink outlives the source's delivery.
    virtual void start(TrackSink& sink) = 0;
    // Stops delivering; never throws. After it returns no consume() runs.
    virtual void stop() = 0;
    // While the source cannot deliver for a while (the sound server is away) and is trying to
    // come back by itself: the sentence that says so; else empty. From any thread, never blocks.
    virtual std::string trouble() const { return {}; }
    // The seconds of silence put in for sound that never came (a switch of outputs, a server
    // that was away). From any thread, never blocks.
    virtual double filled() const { return 0; }
    // The sound may come in fragments of about `fragment` (see MicrophoneInput::setFragment).
    virtual void setFragment(std::chrono::milliseconds /*fragment*/) {}
    // The take ends at `end` (called before stop()): the track holds the sound up to it, and
    // silence for any time at its end that no sound came for. Returns the end it keeps: later
    // when sound up to a later time was already written (sound that is delivered before it
    // sounds). Called again with a later end, it moves the end there.
    virtual std::chrono::steady_clock::time_point endAt(std::chrono::steady_clock::time_point end) { return end; }
};

}  // namespace quillora
