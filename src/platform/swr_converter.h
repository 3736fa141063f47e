#pragma once
#include <cstdint>
#include <memory>

#include "platform/pcm_buffer.h"

struct SwrContext;

namespace quillora::audio {

// One libswresample context for one stream of buffers: resamples, converts sample kinds and
// mixes channels down (never drops them). Keeps its filter history from call to call.
class SwrConverter {
public:
    // None when libswresample cannot convert between the two formats.
    static std::unique_ptr<SwrConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~SwrConverter();
    SwrConverter(const SwrConverter&) = delete;
    SwrConverter& operator=(const SwrConverter&) = delete;

    const AudioFormat& from() const { return from_; }
    const AudioFormat& to() const { return to_; }

    // Converts in.frameLength() frames into `out` (up to its capacity) and sets its frame
    // length. Returns false on a conversion error. Samples the filter holds back stay inside.
    bool convert(const PcmBuffer& in, PcmBuffer& out);
    // Hands out the samples the filter still holds (end of the stream); false on an error.
    bool flush(PcmBuffer& out);
    // Raw planes, for readers that hold decoder frames; returns frames written or a negative error.
    int convert(const std::uint8_t* const* in, int frames, std::uint8_t* const* out, int capacity);

private:
    SwrConverter(const AudioFormat& from, const AudioFormat& to, SwrContext* ctx) : from_(from), to_(to), ctx_(ctx) {}
    AudioFormat from_;
    AudioFormat to_;
    SwrContext* ctx_;
};

}  // namespace quillora::audio
