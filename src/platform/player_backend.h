#pragma once
#include <filesystem>
#include <functional>

namespace quillora::audio {

// A file audio player with a variable rate, as the player logic needs it. Main thread only.
class PlayerBackend {
public:
    virtual ~PlayerBackend() = default;
    // Opens a file for playback; throws MediaError (with its description) when it cannot be
    // played. Known at once: nothing is left to fail later for a file that opened.
    virtual void open(const std::filesystem::path& file) = 0;
    virtual double duration() const = 0;  // seconds
    virtual double position() const = 0;  // seconds
    virtual void setPosition(double seconds) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void setRate(float rate) = 0;
    // True from play() until pause, stop, an error or the end of the audio.
    virtual bool isPlaying() const = 0;
    // Called on the main thread when playback reached the end of the audio.
    virtual void setFinishedHandler(std::function<void()> handler) = 0;
};

}  // namespace quillora::audio
