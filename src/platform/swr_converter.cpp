/*
 * Builds a libswresample context for a pair of formats and runs planar buffers through it. make()
 * is the only way to an object, so a live converter has an initialised context. Both the buffer
 * form of convert() and flush() gather one pointer per channel and go through the raw convert(),
 * which shares the context's filter history. Buffers must therefore come in stream order, with
 * flush() after the last.
 */
#include "platform/swr_converter.h"

#include <cmath>
#include <vector>

#include "platform/ffmpeg_log.h"

#include "platform/ffmpeg.h"

namespace quillora::audio {
namespace {

// Planar kinds, since the buffers hand out one plane per channel. float32 leaves the switch and
// shares the final return.
AVSampleFormat planarFormat(SampleKind kind) {
    switch (kind) {
        case SampleKind::int16: return AV_SAMPLE_FMT_S16P;
        case SampleKind::int32: return AV_SAMPLE_FMT_S32P;
        case SampleKind::float32: break;
    }
    return AV_SAMPLE_FMT_FLTP;
}

// Zero means refused. 44100.0 gives 44100, while 44100.5, NaN and 0.5 give 0; the upper bound
// keeps the cast within int.
int sampleRate(double rate) {
    if (!std::isfinite(rate) || rate < 1 || rate > 4'000'000 || rate != std::floor(rate)) return 0;
    return static_cast<int>(rate);
}

}  // namespace

std::unique_ptr<SwrConverter> SwrConverter::make(const AudioFormat& from, const AudioFormat& to) {
    const int inRate = sampleRate(from.sampleRate), outRate = sampleRate(to.sampleRate);
    if (!inRate || !outRate || from.channels <= 0 || to.channels <= 0 || from.channels > 64 || to.channels > 64)
        return nullptr;
    silenceFfmpegLog();
    AVChannelLayout inLayout{}, outLayout{};
    ffmpeg::av_channel_layout_default(&inLayout, from.channels);
    ffmpeg::av_channel_layout_default(&outLayout, to.channels);
    SwrContext* ctx = nullptr;
    int rc = ffmpeg::swr_alloc_set_opts2(&ctx, &outLayout, planarFormat(to.sample), outRate, &inLayout,
                                 planarFormat(from.sample), inRate, 0, nullptr);
    // The context has its own copies of the layouts by now, so they are released before the result
    // is looked at, on both paths.
    ffmpeg::av_channel_layout_uninit(&inLayout);
    ffmpeg::av_channel_layout_uninit(&outLayout);
    if (rc < 0 || !ctx) {
        ffmpeg::swr_free(&ctx);
        return nullptr;
    }
    // A down-mix adds the channels at -3 dB each, and for float output nothing scales that back:
    // loud sound on both channels came out above full scale and clipped in the 16-bit track.
    // Bounded to full scale, stereo becomes the mean of its channels, as the sound server mixes.
    if (ffmpeg::av_opt_set_double(ctx, "rematrix_maxval", 1.0, 0) < 0 || ffmpeg::swr_init(ctx) < 0) {
        ffmpeg::swr_free(&ctx);
        return nullptr;
    }
    return std::unique_ptr<SwrConverter>(new SwrConverter(from, to, ctx));
}

SwrConverter::~SwrConverter() { ffmpeg::swr_free(&ctx_); }

// Counts are frames per channel. Input that does not fit in `capacity` stays queued in the
// context; a null `in` with 0 frames drains it.
int SwrConverter::convert(const std::uint8_t* const* in, int frames, std::uint8_t* const* out, int capacity) {
    return ffmpeg::swr_convert(ctx_, const_cast<std::uint8_t**>(out), capacity, const_cast<const std::uint8_t**>(in), frames);
}

bool SwrConverter::convert(const PcmBuffer& in, PcmBuffer& out) {
    // Rates are not compared: the caller must bring sound at the rate given to make(). A refusal
    // here leaves the length of `out` as it was.
    if (in.format().channels != from_.channels || in.format().sample != from_.sample ||
        out.format().channels != to_.channels || out.format().sample != to_.sample)
        return false;
    std::vector<const std::uint8_t*> inPlanes(static_cast<std::size_t>(from_.channels));
    std::vector<std::uint8_t*> outPlanes(static_cast<std::size_t>(to_.channels));
    for (int c = 0; c < from_.channels; ++c) inPlanes[c] = in.bytes(c);
    for (int c = 0; c < to_.channels; ++c) outPlanes[c] = out.bytes(c);
    if (out.capacity() > static_cast<std::uint32_t>(INT32_MAX) || in.frameLength() > static_cast<std::uint32_t>(INT32_MAX))
        return false;
    const int n = convert(inPlanes.data(), static_cast<int>(in.frameLength()), outPlanes.data(),
                          static_cast<int>(out.capacity()));
    // On an error the length becomes 0, so old samples in `out` do not pass for converted ones.
    if (n < 0) {
        out.setFrameLength(0);
        return false;
    }
    out.setFrameLength(static_cast<std::uint32_t>(n));
    return true;
}

bool SwrConverter::flush(PcmBuffer& out) {
    if (out.format().channels != to_.channels || out.format().sample != to_.sample) return false;
    std::vector<std::uint8_t*> outPlanes(static_cast<std::size_t>(to_.channels));
    for (int c = 0; c < to_.channels; ++c) outPlanes[c] = out.bytes(c);
    // Clamped, where convert() refuses. One call gives at most this many frames; any beyond them
    // wait for another flush().
    const int cap = out.capacity() > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(out.capacity());
    const int n = convert(nullptr, 0, outPlanes.data(), cap);
    out.setFrameLength(n > 0 ? static_cast<std::uint32_t>(n) : 0);
    return n >= 0;
}

}  // namespace quillora::audio
