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
        // Silence this long after speech ends the utterance: the pause that ends a sentence.
        double endSilence = 0.5;
        // A frame is loud when it stands this far above the noise floor...
        double aboveFloorDb = 12;
        // ...and above this level whatever the floor (below it is near-digital silence)...
        double quietestSpeechDb = -62;
        // ...and always when above this one, however loud the floor: a steady sound this loud
        // may carry speech, so the decoder hears it.
        double loudestSilenceDb = -45;
        // The floor is the quietest frame of this last stretch: a pause between words keeps
        // it down, and a noise that grows louder is followed within that time.
        double floorWindow = 0.6;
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
    // Whether the frame just judged was louder than silence.
    bool loud() const { return loud_; }

private:
    Options options_;
    std::size_t frame_;
    int endFrames_;
    std::vector<double> levels_;  // the last floorWindow of frame levels, a ring
    std::size_t levelsAt_ = 0;
    std::size_t levelCount_ = 0;
    std::vector<bool> recent_;  // the last startWindow frames, loud or not
    std::size_t recentAt_ = 0;
    bool inUtterance_ = false;
    bool loud_ = false;
    int quietRun_ = 0;
};

}  // namespace quillora
