/*
 * Detects where speech starts and ends, frame by frame, from loudness relative to the quietest
 * recent level. One ring of levels gives that floor and so the threshold; a second ring remembers
 * which recent frames were loud. Enough loud frames there open an utterance, and an unbroken quiet
 * run closes it. State carries over between calls, so frames must come in order, each with frame_
 * samples.
 */
#include "engine/speech_gate.h"

#include <algorithm>
#include <cmath>

namespace quillora {

SpeechGate::SpeechGate() : SpeechGate(Options{}) {}

SpeechGate::SpeechGate(Options options)
    : options_(options),
      frame_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(options.sampleRate * options.frameSeconds)))),
      endFrames_(std::max(1, static_cast<int>(std::lround(options.endSilence / options.frameSeconds)))),
      levels_(static_cast<std::size_t>(std::max(1L, std::lround(options.floorWindow / options.frameSeconds))), 0.0),
      recent_(static_cast<std::size_t>(std::max(1, options.startWindow)), false) {}

SpeechGate::Change SpeechGate::frame(const float* samples) {
    double energy = 0;
    for (std::size_t i = 0; i < frame_; ++i) {
        const double x = std::isfinite(samples[i]) ? samples[i] : 0.0;
        energy += x * x;
    }
    // The small addend keeps the logarithm finite: pure silence gives -120 dB.
    const double level = 10 * std::log10(energy / static_cast<double>(frame_) + 1e-12);
    levels_[levelsAt_] = level;
    levelsAt_ = (levelsAt_ + 1) % levels_.size();
    levelCount_ = std::min(levelCount_ + 1, levels_.size());
    const double floor = *std::min_element(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(levelCount_));
    // The inner max keeps the upper bound from falling below the lower, which std::clamp requires.
    const double threshold = std::clamp(floor + options_.aboveFloorDb, options_.quietestSpeechDb,
                                        std::max(options_.quietestSpeechDb, options_.loudestSilenceDb));
    const bool loud = level > threshold;
    loud_ = loud;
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
    // Forgets old loud frames, so they cannot help start the next utterance.
    std::fill(recent_.begin(), recent_.end(), false);
    return Change::ended;
}

}  // namespace quillora
