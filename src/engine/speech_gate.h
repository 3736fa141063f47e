#pragma once
#include <cstddef>
#include <vector>

namespace quillora {

// Tells speech from silence in a live track, 20 ms at a time, so that an utterance can be
// ended as soon as its speaker stops and silent stretches never reach the decoder. Silence is
// anything near the track's own noise floor: exact zeros, the last bits of a muted input and
// faint hiss alike.
class SpeechGate {
public:
    struct Options {
        double sampleRate = 16000;
        double frameSeconds = 0.02;
        // Silence this long after speech ends the utterance.
        double endSilence = 0.8;
        // A frame is loud when it stands this far above the noise floor...
        double aboveFloorDb = 12;
        // ...and above this level whatever the floor (below it is near-digital silence)...
        double quietestSpeechDb = -62;
        // ...and always when above this one, however loud the floor: a steady sound this loud
        // may carry speech, so the decoder hears it.
        double loudestSilenceDb = -45;
        // How fast the floor follows a noise that grows louder.
        double floorRiseDbPerSecond = 1.5;
        // Loud frames among the last few that start an utterance (a click does not).
        int startFrames = 3;
        int startWindow = 5;
    };

    // What the frame just judged did to the stream.
    enum class Change { none, started, ended };

    SpeechGate();
    explicit SpeechGate(Options options);

    std::size_t frameLength() const { return frame_; }
    // Judges one frame of frameLength() samples.
    Change frame(const float* samples);
    bool inUtterance() const { return inUtterance_; }

private:
    Options options_;
    std::size_t frame_;
    int endFrames_;
    double floorRise_;
    bool haveFloor_ = false;
    double floorDb_ = 0;
    std::vector<bool> recent_;  // the last startWindow frames, loud or not
    std::size_t recentAt_ = 0;
    bool inUtterance_ = false;
    int quietRun_ = 0;
};

}  // namespace quillora
