#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace quillora::audio {

// A file audio player with a variable rate, as the player logic needs it. Its operations are
// called from one thread (the main thread); its handlers may be called from a thread of its own.
class PlayerBackend {
public:
    virtual ~PlayerBackend() = default;
    // Opens a file for playback; throws MediaError (with its description) when it cannot be
    // played. Known at once: the duration, and whether the file can be decoded.
    virtual void open(const std::filesystem::path& file) = 0;
    virtual double duration() const = 0;  // seconds
    // Seconds into the audio of what is being heard.
    virtual double position() const = 0;
    // Honoured at once, also before play() and right after open().
    virtual void setPosition(double seconds) = 0;
    // Throws MediaError when playback cannot start (no sound server, no output).
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Also before open() and play(); takes effect promptly during playback.
    virtual void setRate(float rate) = 0;
    // True from play() until pause, stop, a failure or the end of the audio.
    virtual bool isPlaying() const = 0;
    // Called once playback has ended: at the end of the audio once it has been heard (failure
    // empty), or when it failed on the way (failure = the description). May be called on a thread
    // of the backend's own, never after the backend's destructor has returned: the caller hands
    // it over to its own thread. Called before isPlaying() shows the stop to any other thread.
    virtual void setFinishedHandler(std::function<void(const std::string& failure)> handler) = 0;
};

}  // namespace quillora::audio
