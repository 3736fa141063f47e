#pragma once
#include <chrono>
#include <string>

#include "platform/pcm_buffer.h"
#include "platform/pulse_connection.h"

namespace quillora::audio {

// A corked record stream that stays on one source: it records nothing, but while it is there the
// source goes on delivering in steps of about the fragment asked for. A source made from an
// output's monitor (a null output, a virtual microphone) renders up to 2 s ahead as soon as no
// stream asks for less, and a stream that comes back to it then waits that long for its first
// sound: the server takes a stream following the default away for a moment when the default
// changes, before the tap can move it back. The stream may not be moved (a default that changes
// leaves it where it is); being corked, it neither wakes the process nor keeps the device from
// suspending. Every member is called under the connection's lock.
class SourceHold {
public:
    // Never throws: a hold that cannot be made holds nothing (the sound goes on without it).
    SourceHold(PulseConnection& connection, const std::string& source, const AudioFormat& format,
               std::chrono::milliseconds fragment);
    ~SourceHold();
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;

    const std::string& source() const { return source_; }
    // The steps to keep the source at (the fragment of the stream that records it).
    void setFragment(std::chrono::milliseconds fragment);

private:
    pa_buffer_attr attributes(std::chrono::milliseconds fragment) const;

    PulseConnection& connection_;
    std::string source_;
    AudioFormat format_;
    pa_stream* stream_ = nullptr;
};

}  // namespace quillora::audio
