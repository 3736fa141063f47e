#pragma once
#include <string>

namespace quillora {

// One recognised word or phrase with its place in the audio.
struct TimedWord {
    std::string text;  // as recognised, with its own spacing (PocketSphinx words start with a space)
    double start = 0;  // seconds from the start of the audio
    double end = 0;

    bool operator==(const TimedWord&) const = default;
};

}  // namespace quillora
