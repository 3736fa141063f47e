#pragma once
#include <memory>

#include "platform/player_backend.h"

namespace quillora::audio {

// Plays a file on the sound server: FFmpeg's reader (libsndfile for the files only it reads),
// conversion to 48 kHz float, a pitch-keeping time stretch for the rate, and a PulseAudio
// playback stream with a small buffer. The position is the sound being heard: frames played
// minus the output's latency, mapped back to the file's time. Nothing touches the sound server
// before the first play().
class PulsePlayer : public PlayerBackend {
public:
    PulsePlayer();
    ~PulsePlayer() override;
    PulsePlayer(const PulsePlayer&) = delete;
    PulsePlayer& operator=(const PulsePlayer&) = delete;

    void open(const std::filesystem::path& file) override;
    double duration() const override;
    double position() const override;
    void setPosition(double seconds) override;
    void play() override;
    void pause() override;
    void stop() override;
    void setRate(float rate) override;
    bool isPlaying() const override;
    // Called on the sound server's thread; must not call back into the player.
    void setFinishedHandler(std::function<void(const std::string& failure)> handler) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::audio
