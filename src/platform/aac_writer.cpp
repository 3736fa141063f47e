/*
 * Encodes planar float sound to AAC and muxes it into an MPEG-4 file through FFmpeg. write()
 * gathers samples in `pending` until they fill one encoder frame, encode() sends that frame, and
 * drain() moves the finished packets into the file. finish() must come last: it sends the short
 * remainder, flushes the encoder and then writes the trailer. FFmpeg failures on this path are
 * thrown as MediaError.
 */
#include "platform/aac_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ffmpeg_log.h"
#include "platform/media_error.h"

#include "platform/ffmpeg.h"

namespace quillora::audio {
namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg::av_strerror(code, text, sizeof text);
    return text;
}

// The thirteen sample rates that have an index of their own in MPEG-4 AAC; open() refuses others
// before it touches the file.
constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

}  // namespace

bool AacWriter::supportsRate(int rate) { return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates); }

// Owns the FFmpeg objects and keeps their types out of the header. The pointers start as null so
// that the destructor can run however far open() came.
struct AacWriter::Impl {
    std::filesystem::path path;
    std::string shownName;  // the name errors give the file
    AacSettings settings;
    AVFormatContext* out = nullptr;
    AVCodecContext* enc = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    // One list per channel, all equally long, and shorter than an encoder frame between calls to
    // write().
    std::vector<std::vector<float>> pending;
    // Counts samples sent to the encoder, while `frames` counts those accepted by write(); until
    // finish() they differ by what is pending.
    std::int64_t pts = 0;
    std::int64_t frames = 0;
    bool headerWritten = false;
    bool finished = false;

    // Also runs when open() throws inside AacWriter's constructor, as `impl_` is complete by then.
    // The file handle is closed first because avformat_free_context() does not close it. No
    // trailer is written here.
    ~Impl() {
        if (out && out->pb) ffmpeg::avio_closep(&out->pb);
        ffmpeg::avformat_free_context(out);
        ffmpeg::avcodec_free_context(&enc);
        ffmpeg::av_frame_free(&frame);
        ffmpeg::av_packet_free(&pkt);
    }

    [[noreturn]] void fail(const std::string& reason) const {
        throw MediaError::file("written", shownName, reason);
    }

    void open() {
        const std::string& name = shownName;
        if (settings.channels < 1 || settings.channels > 2 || !supportsRate(settings.sampleRate) || settings.bitRate <= 0)
            throw MediaError::file("created", name, "unsupported AAC settings");
        std::error_code ec;
        // The error code keeps remove() from throwing; a file that does not exist is no error.
        std::filesystem::remove(path, ec);
        const AVCodec* codec = ffmpeg::avcodec_find_encoder_by_name("aac");
        if (!codec) throw MediaError::file("created", name, "no AAC encoder");
        int rc = ffmpeg::avformat_alloc_output_context2(&out, nullptr, "ipod", path.c_str());
        if (rc < 0 || !out) throw MediaError::file("created", name, avError(rc));
        stream = ffmpeg::avformat_new_stream(out, nullptr);
        enc = ffmpeg::avcodec_alloc_context3(codec);
        frame = ffmpeg::av_frame_alloc();
        pkt = ffmpeg::av_packet_alloc();
        if (!stream || !enc || !frame || !pkt) throw MediaError::file("created", name, "out of memory");
        // Planar float has one plane per channel, as `pending` does, so encode() can copy without
        // interleaving.
        enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc->sample_rate = settings.sampleRate;
        ffmpeg::av_channel_layout_default(&enc->ch_layout, settings.channels);
        enc->bit_rate = settings.bitRate;
        // One tick is one sample, which lets `pts` simply count samples: at 48000 Hz, a pts of
        // 48000 is one second.
        enc->time_base = AVRational{1, settings.sampleRate};
        // Such a container stores the codec's setup in its header and not in the packets. The flag
        // has to be set before avcodec_open2().
        if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((rc = ffmpeg::avcodec_open2(enc, codec, nullptr)) < 0) throw MediaError::file("created", name, avError(rc));
        if ((rc = ffmpeg::avcodec_parameters_from_context(stream->codecpar, enc)) < 0)
            throw MediaError::file("created", name, avError(rc));
        // Only a hint: avformat_write_header() may choose another time base, which is why drain()
        // rescales each packet.
        stream->time_base = enc->time_base;
        if ((rc = ffmpeg::avio_open2(&out->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr)) < 0)
            throw MediaError::file("created", name, avError(rc));
        if ((rc = ffmpeg::avformat_write_header(out, nullptr)) < 0) throw MediaError::file("created", name, avError(rc));
        headerWritten = true;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = settings.sampleRate;
        // The encoder sets `frame_size` when it is opened. Format, channel layout and sample count
        // must all be in place before av_frame_get_buffer(), which sizes the planes by them.
        frame->nb_samples = enc->frame_size;
        ffmpeg::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        if ((rc = ffmpeg::av_frame_get_buffer(frame, 0)) < 0) throw MediaError::file("created", name, avError(rc));
        pending.assign(static_cast<std::size_t>(settings.channels), {});
    }

    void drain() {
        for (;;) {
            int rc = ffmpeg::avcodec_receive_packet(enc, pkt);
            // Both are normal ends: EAGAIN means the encoder wants more input, EOF that it is
            // fully flushed. A frame sent need not yield a packet at once.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) fail(avError(rc));
            ffmpeg::av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
            pkt->stream_index = stream->index;
            rc = ffmpeg::av_write_frame(out, pkt);
            // av_write_frame() leaves the packet with its caller, so it is released here, before
            // the result is checked, on success and failure alike.
            ffmpeg::av_packet_unref(pkt);
            if (rc < 0) fail(avError(rc));
        }
    }

    void encode(int samples) {
        // The encoder may still hold a reference to the last frame's data; in that case this gives
        // the frame a fresh buffer instead of letting the copy below overwrite it.
        int rc = ffmpeg::av_frame_make_writable(frame);
        if (rc < 0) fail(avError(rc));
        for (int c = 0; c < settings.channels; ++c) {
            auto* dst = reinterpret_cast<float*>(frame->data[c]);
            std::memcpy(dst, pending[c].data(), static_cast<std::size_t>(samples) * sizeof(float));
            pending[c].erase(pending[c].begin(), pending[c].begin() + samples);
        }
        // Less than a full frame only when called from finish(), since the encoder takes a short
        // frame only as the last one.
        frame->nb_samples = samples;
        frame->pts = pts;
        pts += samples;
        if ((rc = ffmpeg::avcodec_send_frame(enc, frame)) < 0) fail(avError(rc));
        drain();
    }
};

AacWriter::AacWriter(const std::filesystem::path& path, const AacSettings& settings, std::string shownName)
    : impl_(std::make_unique<Impl>()) {
    silenceFfmpegLog();
    impl_->path = path;
    impl_->shownName = shownName.empty() ? path.filename().string() : std::move(shownName);
    impl_->settings = settings;
    impl_->open();
}

AacWriter::~AacWriter() = default;

std::int64_t AacWriter::frames() const { return impl_->frames; }

void AacWriter::write(const PcmBuffer& buffer) {
    const AudioFormat& f = buffer.format();
    if (f.sample != SampleKind::float32 || f.channels != impl_->settings.channels ||
        f.sampleRate != impl_->settings.sampleRate)
        impl_->fail("the buffer's format differs from the file's");
    std::vector<const float*> planes(static_cast<std::size_t>(f.channels));
    for (int c = 0; c < f.channels; ++c) planes[c] = buffer.floatChannel(c);
    write(planes.data(), buffer.frameLength());
}

void AacWriter::write(const float* const* planes, std::uint32_t frames) {
    if (impl_->finished) impl_->fail("the file is complete");
    const int frameSize = impl_->enc->frame_size;
    std::uint32_t at = 0;
    while (at < frames) {
        // With a frame size of 1024, 300 samples pending and 2000 coming in, the rounds take 724,
        // 1024 and 252: two frames are encoded and 252 samples stay pending.
        const std::size_t room = static_cast<std::size_t>(frameSize) - impl_->pending[0].size();
        const std::size_t n = std::min<std::size_t>(room, frames - at);
        for (int c = 0; c < impl_->settings.channels; ++c)
            impl_->pending[c].insert(impl_->pending[c].end(), planes[c] + at, planes[c] + at + n);
        at += static_cast<std::uint32_t>(n);
        if (impl_->pending[0].size() == static_cast<std::size_t>(frameSize)) impl_->encode(frameSize);
    }
    impl_->frames += frames;
}

void AacWriter::finish() {
    if (impl_->finished) return;
    // Set before the work, so a finish() that throws is not run again by a second call, and
    // write() refuses sound from here on.
    impl_->finished = true;
    if (!impl_->pending[0].empty()) impl_->encode(static_cast<int>(impl_->pending[0].size()));
    // A null frame tells the encoder that no more input comes; drain() then collects the packets
    // it held back, which must be in the file before the trailer.
    int rc = ffmpeg::avcodec_send_frame(impl_->enc, nullptr);
    if (rc < 0) impl_->fail(avError(rc));
    impl_->drain();
    if ((rc = ffmpeg::av_write_trailer(impl_->out)) < 0) impl_->fail(avError(rc));
    // Closing flushes the last buffered bytes, so a write error can still appear here. It also
    // nulls `pb`, which keeps the destructor from closing it twice.
    if ((rc = ffmpeg::avio_closep(&impl_->out->pb)) < 0) impl_->fail(avError(rc));
}

}  // namespace quillora::audio
