#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillora::audio {

enum class SampleKind { float32, int16, int32 };

inline std::size_t bytesPerSample(SampleKind k) { return k == SampleKind::int16 ? 2 : 4; }

// A PCM layout. Buffers are always non-interleaved (one plane per channel).
struct AudioFormat {
    SampleKind sample = SampleKind::float32;
    double sampleRate = 48000;
    int channels = 1;
    bool interleaved = false;

    bool operator==(const AudioFormat&) const = default;
};

// A buffer of PCM frames with one plane per channel, `capacity` frames each.
class PcmBuffer {
public:
    // None when the format is unusable (no channels, rate not positive) or the memory is not there.
    static std::unique_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t capacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    void setFrameLength(std::uint32_t frames) { frameLength_ = frames <= capacity_ ? frames : capacity_; }
    double seconds() const { return format_.sampleRate > 0 ? frameLength_ / format_.sampleRate : 0; }

    // An independent copy of the same format, capacity = frame length; none when it cannot be
    // made. Taken wherever a lent buffer must outlive the call that lent it.
    std::unique_ptr<PcmBuffer> copy() const;
    // Takes on the frames of `other` (same format, frame length up to this capacity), keeping this
    // buffer's memory: for buffers kept and reused while sound streams through. False, and
    // nothing changed, when they do not fit.
    bool assign(const PcmBuffer& other);

    // A plane of the format's sample kind; null for any other kind or a channel out of range.
    float* floatChannel(int channel);
    const float* floatChannel(int channel) const;
    std::int16_t* int16Channel(int channel);
    const std::int16_t* int16Channel(int channel) const;
    std::int32_t* int32Channel(int channel);
    const std::int32_t* int32Channel(int channel) const;
    // The raw bytes of a channel's plane, whatever the sample kind; null out of range.
    std::uint8_t* bytes(int channel) { return static_cast<std::uint8_t*>(plane(channel, format_.sample)); }
    const std::uint8_t* bytes(int channel) const { return static_cast<const std::uint8_t*>(plane(channel, format_.sample)); }

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t capacity);
    static std::unique_ptr<PcmBuffer> allocate(const AudioFormat& format, std::uint32_t capacity, bool zeroed);
    void* plane(int channel, SampleKind kind) const;

    AudioFormat format_;
    std::uint32_t capacity_ = 0;
    std::uint32_t frameLength_ = 0;
    std::vector<std::unique_ptr<std::byte[]>> planes_;
};

}  // namespace quillora::audio
