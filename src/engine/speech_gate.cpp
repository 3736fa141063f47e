#include "engine/speech_gate.h"

#include <algorithm>
#include <cmath>

namespace quillora {

SpeechGate::SpeechGate() : SpeechGate(Options{}) {}

SpeechGate::SpeechGate(Options options)
    : options_(options),
      frame_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(options.sampleRate * options.frameSeconds)))),
      endFrames_(std::max(1, static_cast<int>(std::lround(options.endSilence / options.frameSeconds)))),
      floorRise_(options.floorRiseDbPerSecond * options.frameSeconds),
      recent_(static_cast<std::size_t>(std::max(1, options.startWindow)), false) {}

SpeechGate::Change SpeechGate::frame(const float* samples) {
    double energy = 0;
    for (std::size_t i = 0; i < frame_; ++i) {
        const double x = std::isfinite(samples[i]) ? samples[i] : 0.0;
        energy += x * x;
    }
    const double level = 10 * std::log10(energy / static_cast<double>(frame_) + 1e-12);
    // The floor drops at once to a quieter frame and rises slowly, so pauses between words keep
    // it down while a noise that grows louder is followed.
    if (!haveFloor_ || level < floorDb_) {
        floorDb_ = level;
        haveFloor_ = true;
    } else {
        floorDb_ = std::min(level, floorDb_ + floorRise_);
    }
    const double threshold = std::clamp(floorDb_ + options_.aboveFloorDb, options_.quietestSpeechDb,
                                        std::max(options_.quietestSpeechDb, options_.loudestSilenceDb));
    const bool loud = level > threshold;
    recent_[recentAt_] = loud;
    recentAt_ = (recentAt_ + 1) % recent_.size();

    if (!inUtterance_) {
        const auto count = std::count(recent_.begin(), recent_.end(), true);
        if (count < options_.startFrames) return Change::none;
        inUtterance_ = true;
        quietRun_ = 0;
        return Change::started;
    }
    quietRun_ = loud ? 0 : quietRun_ + 1;
    if (quietRun_ < endFrames_) return Change::none;
    inUtterance_ = false;
    std::fill(recent_.begin(), recent_.end(), false);
    return Change::ended;
}

}  // namespace quillora
