/*
 * Holds PCM sound as one separately allocated byte block per channel. Creation and copying both go
 * through one allocator, which reports a refused format or block as null. Sample access goes
 * through one checked lookup that the typed accessors cast from, so asking for the wrong sample
 * kind gives null instead of misread bytes.
 */
#include "platform/pcm_buffer.h"

#include <cstring>
#include <new>

namespace quillora::audio {

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity) : format_(format), capacity_(capacity) {}

std::unique_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t capacity) {
    return allocate(format, capacity, true);
}

std::unique_ptr<PcmBuffer> PcmBuffer::allocate(const AudioFormat& format, std::uint32_t capacity, bool zeroed) {
    // Written as a negation so that a NaN sample rate is refused too.
    if (format.channels <= 0 || format.channels > 64 || !(format.sampleRate > 0)) return nullptr;
    std::unique_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(format, capacity));
    if (!buffer) return nullptr;
    const std::size_t bytes = std::size_t{capacity} * bytesPerSample(format.sample);
    for (int c = 0; c < format.channels; ++c) {
        // With a capacity of 0 a plane still gets one byte.
        std::unique_ptr<std::byte[]> plane(new (std::nothrow) std::byte[bytes ? bytes : 1]);
        if (!plane) return nullptr;
        if (zeroed) std::memset(plane.get(), 0, bytes ? bytes : 1);
        buffer->planes_.push_back(std::move(plane));
    }
    return buffer;
}

// The copy's capacity is the frames in use, not this buffer's capacity: copying 1000 frames out of
// 4096 gives a buffer that assign() cannot later fill with 1001.
std::unique_ptr<PcmBuffer> PcmBuffer::copy() const {
    // Every byte is written below: zeroing first would touch the memory twice.
    auto out = allocate(format_, frameLength_, false);
    if (!out) return nullptr;
    out->frameLength_ = frameLength_;
    const std::size_t bytes = std::size_t{frameLength_} * bytesPerSample(format_.sample);
    for (std::size_t c = 0; c < planes_.size() && bytes; ++c) std::memcpy(out->planes_[c].get(), planes_[c].get(), bytes);
    return out;
}

// Reuses the existing planes without allocating. On false nothing has changed; on true, samples
// past the new frame length keep their old values.
bool PcmBuffer::assign(const PcmBuffer& other) {
    if (!(other.format_ == format_) || other.frameLength_ > capacity_) return false;
    const std::size_t bytes = std::size_t{other.frameLength_} * bytesPerSample(format_.sample);
    for (std::size_t c = 0; c < planes_.size() && bytes; ++c) std::memcpy(planes_[c].get(), other.planes_[c].get(), bytes);
    frameLength_ = other.frameLength_;
    return true;
}

// Const yet returns writable memory, so both const and non-const accessors can share it; the const
// ones add const back.
void* PcmBuffer::plane(int channel, SampleKind kind) const {
    if (kind != format_.sample || channel < 0 || channel >= format_.channels) return nullptr;
    return planes_[static_cast<std::size_t>(channel)].get();
}

float* PcmBuffer::floatChannel(int c) { return static_cast<float*>(plane(c, SampleKind::float32)); }
const float* PcmBuffer::floatChannel(int c) const { return static_cast<const float*>(plane(c, SampleKind::float32)); }
std::int16_t* PcmBuffer::int16Channel(int c) { return static_cast<std::int16_t*>(plane(c, SampleKind::int16)); }
const std::int16_t* PcmBuffer::int16Channel(int c) const {
    return static_cast<const std::int16_t*>(plane(c, SampleKind::int16));
}
std::int32_t* PcmBuffer::int32Channel(int c) { return static_cast<std::int32_t*>(plane(c, SampleKind::int32)); }
const std::int32_t* PcmBuffer::int32Channel(int c) const {
    return static_cast<const std::int32_t*>(plane(c, SampleKind::int32));
}

}  // namespace quillora::audio
