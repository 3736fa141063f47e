/*
 * Pulls planar float samples out of a media file in stages: callbacks feed FFmpeg the bytes of one
 * open file, the demuxer yields packets, the decoder yields frames, and a resampler converts
 * frames that differ from the output format. Decoded samples wait in one staging plane per channel
 * until read() copies them out. The container is opened before the decoder, and opening the
 * decoder already decodes the first samples. A seek moves the demuxer a little before the target,
 * or reopens the file, and then drops samples up to the target.
 */
#include "platform/media_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ffmpeg_log.h"
#include "platform/media_error.h"
#include "platform/regular_file.h"

#include "platform/ffmpeg.h"

namespace quillora::audio {
namespace {

// Demuxers of real audio and video containers. Everything else (playlists, concatenation,
// image sequences, text and subtitle formats, raw data) is refused.
constexpr const char* kDemuxers =
    "aac,ac3,eac3,aiff,amr,amrnb,amrwb,ape,asf,au,avi,caf,dts,dtshd,dsf,flac,flv,live_flv,gsm,"
    "matroska,mlp,truehd,mov,mp3,mpc,mpc8,mpeg,mpegts,mxf,nut,ogg,oma,rm,sox,tak,tta,voc,w64,wav,"
    "wv,xwma,dv,qcp,mmf,ircam,wtv,vqf,3gp,mp4,m4a,webm";

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg::av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// Owns the FFmpeg objects of one open file. The I/O context keeps a pointer to this object, so it
// must stay at one address while the file is open.
struct MediaReader::Impl {
    std::filesystem::path path;
    std::optional<RegularFile> file;
    // Set by readPacket(), because FFmpeg itself sees no more than an I/O error; the throwing code
    // uses it to give the real reason.
    bool shrunk = false;
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    // With swrLayout, the input that swr was built for. stage() compares frames with it and builds
    // a new resampler when they differ.
    int swrFormat = -1, swrRate = 0;
    AVChannelLayout swrLayout{};
    // -1 means no usable audio stream; openDecoder() puts it back to -1 when the decoder cannot be
    // used.
    int stream = -1;
    int audioTracks = 0;
    int rate = 0;
    int channels = 0;
    bool primed = false;
    bool eofSent = false;
    bool finished = false;
    bool swrFlushed = false;
    std::vector<std::vector<float>> staging;  // decoded frames not yet handed out
    // Frames at the front of each plane that are already handed out or dropped. They are erased at
    // the next stage(), so a small read moves no memory.
    std::size_t stagingOffset = 0;
    std::int64_t delivered = 0;
    // After a seek: the target in seconds, until the first samples at or after it are staged.
    bool seeking = false;
    double seekTarget = 0;
    // The seek went back to the very start and counts samples from there (no usable timestamps).
    bool countFromStart = false;
    // Frames staged since the start of the file, including those dropped again; divided by the
    // rate it gives the time of the next decoded frame.
    std::int64_t counted = 0;

    ~Impl() { release(); }

    // Lets go of everything FFmpeg holds for the open file.
    void release() {
        // The free functions set their pointers to null, so a second call, as by the destructor
        // after rewind(), does nothing. The format context goes before the I/O context it reads
        // through.
        ffmpeg::av_frame_free(&frame);
        ffmpeg::av_packet_free(&pkt);
        ffmpeg::avcodec_free_context(&dec);
        ffmpeg::swr_free(&swr);
        ffmpeg::av_channel_layout_uninit(&swrLayout);
        ffmpeg::avformat_close_input(&fmt);
        // The buffer is freed through the context, since FFmpeg may have replaced the one
        // allocated in openContainer(); avio_context_free() does not free it.
        if (io) ffmpeg::av_freep(&io->buffer);
        ffmpeg::avio_context_free(&io);
    }

    std::string name() const { return path.filename().string(); }

    static int readPacket(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<Impl*>(opaque);
        const int fd = self->file->fd();
        for (;;) {
            const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
            if (n > 0) return static_cast<int>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            // End of file before the size it had when opened: it was cut short under us.
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            // For example, a file opened at 1000 bytes and cut to 600 gives no data at 600, which
            // is reported as an error; no data at 1000 is a normal end.
            if (at >= 0 && at < self->file->sizeAtOpen()) {
                self->shrunk = true;
                return AVERROR(EIO);
            }
            return AVERROR_EOF;
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<Impl*>(opaque);
        const int fd = self->file->fd();
        // FFmpeg asks for the size through this callback too; the answer must leave the read
        // position where it is.
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
        }
        // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek().
        whence &= ~AVSEEK_FORCE;
        const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
        return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
    }

    void openContainer() {
        silenceFfmpegLog();
        file.emplace(path);
        constexpr int kIoBuffer = 1 << 16;
        auto* buffer = static_cast<std::uint8_t*>(ffmpeg::av_malloc(kIoBuffer));
        if (!buffer) throw MediaError::file("opened", name(), "out of memory");
        io = ffmpeg::avio_alloc_context(buffer, kIoBuffer, 0, this, &Impl::readPacket, nullptr, &Impl::seek);
        if (!io) {
            // Without a context nothing owns the buffer yet, so release() would not find it.
            ffmpeg::av_free(buffer);
            throw MediaError::file("opened", name(), "out of memory");
        }
        fmt = ffmpeg::avformat_alloc_context();
        if (!fmt) throw MediaError::file("opened", name(), "out of memory");
        fmt->pb = io;
        // Tells FFmpeg that the I/O context belongs to the caller, so closing the input leaves it
        // for release() to free.
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVDictionary* options = nullptr;
        ffmpeg::av_dict_set(&options, "format_whitelist", kDemuxers, 0);
        ffmpeg::av_dict_set(&options, "protocol_whitelist", "file", 0);
        // The bytes come through fmt->pb; the path serves as the name. Entries of the dictionary
        // that were not consumed are still ours to free.
        int rc = ffmpeg::avformat_open_input(&fmt, path.c_str(), nullptr, &options);
        ffmpeg::av_dict_free(&options);
        if (rc < 0) {
            fmt = nullptr;  // freed by avformat_open_input
            throw MediaError::file("opened", name(), shrunk ? "the file was shortened while it was read" : avError(rc));
        }
        rc = ffmpeg::avformat_find_stream_info(fmt, nullptr);
        if (rc < 0) throw MediaError::file("opened", name(), avError(rc));
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++audioTracks;
    }

    void openDecoder() {
        const AVCodec* codec = nullptr;
        // A missing or unusable decoder is no error here: stream goes back to -1 and the file
        // stays open with hasAudio() false. Running out of memory does throw.
        stream = ffmpeg::av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream < 0 || !codec) {
            stream = -1;
            return;
        }
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (static_cast<int>(i) != stream) fmt->streams[i]->discard = AVDISCARD_ALL;
        const AVCodecParameters* par = fmt->streams[stream]->codecpar;
        dec = ffmpeg::avcodec_alloc_context3(codec);
        pkt = ffmpeg::av_packet_alloc();
        frame = ffmpeg::av_frame_alloc();
        if (!dec || !pkt || !frame) throw MediaError::file("opened", name(), "out of memory");
        // Frames then carry times in the stream's units, also where the decoder trims samples.
        dec->pkt_timebase = fmt->streams[stream]->time_base;
        if (ffmpeg::avcodec_parameters_to_context(dec, par) < 0 || ffmpeg::avcodec_open2(dec, codec, nullptr) < 0) {
            stream = -1;
            return;
        }
        // What the decoder reports wins over the container's claim. Both values then stay fixed as
        // the output format, and later frames that differ are converted to them.
        rate = dec->sample_rate > 0 ? dec->sample_rate : par->sample_rate;
        channels = dec->ch_layout.nb_channels > 0 ? dec->ch_layout.nb_channels : par->ch_layout.nb_channels;
        if (rate <= 0 || channels <= 0 || channels > 64) {
            stream = -1;
            return;
        }
        // The planes must exist before the first decodeMore(), because stage() indexes them by
        // channel.
        staging.assign(static_cast<std::size_t>(channels), {});
        // The first samples decide whether there is sound at all.
        primed = decodeMore();
    }

    // The planes grow and shrink together, so the first one speaks for each channel.
    std::size_t stagedFrames() const { return staging.empty() ? 0 : staging[0].size() - stagingOffset; }

    void compactStaging() {
        if (stagingOffset == 0) return;
        for (auto& plane : staging) plane.erase(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(stagingOffset));
        stagingOffset = 0;
    }

    // Appends a decoded frame (or the resampler's tail when `f` is null) to the staging planes.
    void stage(const AVFrame* f) {
        compactStaging();
        // Once a resampler exists, matching frames go through it as well, so that they cannot
        // overtake samples it still holds.
        const bool direct = f && f->format == AV_SAMPLE_FMT_FLTP && f->sample_rate == rate &&
                            f->ch_layout.nb_channels == channels && !swr;
        if (direct) {
            for (int c = 0; c < channels; ++c) {
                // extended_data reaches every channel; the frame's plain data array has room for
                // eight pointers, while up to 64 channels are accepted.
                const auto* src = reinterpret_cast<const float*>(f->extended_data[c]);
                staging[c].insert(staging[c].end(), src, src + f->nb_samples);
            }
            return;
        }
        if (f && (!swr || f->format != swrFormat || f->sample_rate != swrRate ||
                  ffmpeg::av_channel_layout_compare(&f->ch_layout, &swrLayout) != 0)) {
            ffmpeg::swr_free(&swr);
            AVChannelLayout outLayout{};
            ffmpeg::av_channel_layout_default(&outLayout, channels);
            AVChannelLayout inLayout{};
            // The resampler needs a known channel order, so an unspecified or invalid layout is
            // taken as the default for its channel count, such as stereo for two.
            if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || ffmpeg::av_channel_layout_check(&f->ch_layout) == 0)
                ffmpeg::av_channel_layout_default(&inLayout, f->ch_layout.nb_channels);
            else
                ffmpeg::av_channel_layout_copy(&inLayout, &f->ch_layout);
            const int rc = ffmpeg::swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLTP, rate, &inLayout,
                                               static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
            ffmpeg::av_channel_layout_uninit(&outLayout);
            ffmpeg::av_channel_layout_uninit(&inLayout);
            if (rc < 0 || ffmpeg::swr_init(swr) < 0) throw MediaError::file("read", name(), "unsupported sample layout");
            swrFormat = f->format;
            swrRate = f->sample_rate;
            ffmpeg::av_channel_layout_uninit(&swrLayout);
            // Keeps the frame's own layout, not the default that may have replaced it; otherwise
            // the comparison above would fail for each such frame and rebuild the resampler.
            ffmpeg::av_channel_layout_copy(&swrLayout, &f->ch_layout);
        }
        if (!swr) return;
        const int inFrames = f ? f->nb_samples : 0;
        // This is an upper bound, so the planes are grown to it and cut back afterwards. With 100
        // frames staged, a bound of 1050 and 1024 converted, they go to 1150 and then 1124; a
        // failed conversion brings them back to 100.
        const int capacity = ffmpeg::swr_get_out_samples(swr, inFrames);
        if (capacity <= 0) return;
        const std::size_t before = staging[0].size();
        std::vector<std::uint8_t*> out(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            staging[c].resize(before + static_cast<std::size_t>(capacity));
            out[c] = reinterpret_cast<std::uint8_t*>(staging[c].data() + before);
        }
        const int n = ffmpeg::swr_convert(swr, out.data(), capacity, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr,
                                  inFrames);
        for (int c = 0; c < channels; ++c) staging[c].resize(before + static_cast<std::size_t>(std::max(n, 0)));
    }

    // Timestamps need not begin at zero, so times within the audio are measured from here.
    std::int64_t startTime() const {
        const AVStream* s = fmt->streams[stream];
        return s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
    }

    // Forgets everything decoded: the next packet read is decoded afresh.
    void resetDecoder() {
        // Clearing the end flags lets reading go on after the stream was over. The planes are
        // emptied but kept, since stage() needs one per channel.
        ffmpeg::avcodec_flush_buffers(dec);
        ffmpeg::swr_free(&swr);
        swrFormat = -1;
        swrRate = 0;
        for (auto& plane : staging) plane.clear();
        stagingOffset = 0;
        eofSent = false;
        finished = false;
        swrFlushed = false;
    }

    void seekTo(double target) {
        if (stream < 0 || staging.empty()) return;
        // Audio decoders need a little of what comes before (overlapping transforms), so start
        // a bit early; the samples before the target are dropped as they come. Near the start
        // the file is read from its beginning exactly as when it was opened (encoder delays).
        constexpr double kPreroll = 0.2;
        const AVStream* s = fmt->streams[stream];
        const double tb = av_q2d(s->time_base);
        seeking = true;
        seekTarget = target;
        countFromStart = false;
        // The position moves at once, before anything is decoded: 1.5 seconds at 48000 Hz gives
        // 72000.
        delivered = static_cast<std::int64_t>(std::llround(target * rate));
        if (target < kPreroll || !(tb > 0)) return rewind();
        // A target of 10 seconds with a time base of 1/1000 gives about 9800 plus the stream's
        // start time.
        const auto ts = startTime() + static_cast<std::int64_t>(std::floor((target - kPreroll) / tb));
        resetDecoder();
        if (ffmpeg::av_seek_frame(fmt, stream, ts, AVSEEK_FLAG_BACKWARD) < 0) rewind();
    }

    // Opens the file afresh and counts samples from its first one.
    void rewind() {
        // Everything the first opening set up goes back to its initial value, as openContainer()
        // adds to audioTracks and openDecoder() decodes straight away. seekTarget and delivered
        // are kept for the seek in progress.
        release();
        file.reset();
        shrunk = false;
        swrFormat = -1;
        swrRate = 0;
        stream = -1;
        audioTracks = 0;
        primed = false;
        eofSent = false;
        finished = false;
        swrFlushed = false;
        staging.clear();
        stagingOffset = 0;
        seeking = false;  // the first samples come in as when the file was opened
        openContainer();
        openDecoder();
        // Switched on again only now, so that the samples decoded on opening were staged whole and
        // can be counted from zero.
        seeking = true;
        if (stream < 0 || !primed || static_cast<int>(staging.size()) != channels)
            throw MediaError::file("read", name(), "the file changed while it was played");
        countFromStart = true;
        counted = static_cast<std::int64_t>(stagedFrames());
        dropBeforeTarget(0);
    }

    // Drops the staged samples before the target, the first of them lying at `at` seconds.
    void dropBeforeTarget(double at) {
        // Example: a target of 0.1 seconds at 48000 Hz lies 4800 frames in. With frames of 1024
        // samples, four are dropped whole, then 704 of the fifth, and the remaining 320 end the
        // seek.
        const double skip = std::max(0.0, std::round((seekTarget - at) * rate));
        // The limit keeps the conversion to an integer in range for very distant targets.
        const std::size_t drop = std::min(stagedFrames(), static_cast<std::size_t>(std::min(skip, 9.0e15)));
        stagingOffset += drop;
        if (stagedFrames() > 0) seeking = false;
    }

    // While seeking: stages a decoded frame and drops what lies before the target. False when
    // the frame must be ignored (the decoder was moved instead).
    bool stageSought(const AVFrame* f) {
        // While a seek is under way nothing undropped is staged, so the time found here belongs to
        // the first sample that stage() adds.
        double at = 0;
        if (countFromStart) {
            at = static_cast<double>(counted) / rate;
        } else if (f->best_effort_timestamp != AV_NOPTS_VALUE) {
            at = static_cast<double>(f->best_effort_timestamp - startTime()) * av_q2d(fmt->streams[stream]->time_base);
            // Landed after the target (a container that seeks coarsely): read from the start.
            if (at > seekTarget + 0.5 / rate) {
                // This frees the frame `f` points to and allocates another, so `f` must not be
                // used afterwards.
                rewind();
                return false;
            }
        } else {
            // Without a timestamp the place of this frame is unknown; counting from the start
            // finds it instead.
            rewind();
            return false;
        }
        stage(f);
        // Must come before the drop, which lowers stagedFrames().
        if (countFromStart) counted += static_cast<std::int64_t>(stagedFrames());
        dropBeforeTarget(at);
        return true;
    }

    // Decodes until new samples are staged; false at the end of the stream.
    bool decodeMore() {
        for (;;) {
            if (finished) return false;
            // The decoder is asked first, and a packet is read when it has no frame to give. One
            // packet may yield several frames or none.
            int rc = ffmpeg::avcodec_receive_frame(dec, frame);
            if (rc == 0 && seeking) {
                const bool kept = stageSought(frame);
                // Uses the member, not a saved pointer, since stageSought() may have replaced the
                // frame.
                ffmpeg::av_frame_unref(frame);
                if (kept && !seeking) return true;
                continue;
            }
            if (rc == 0) {
                const std::size_t before = stagedFrames();
                stage(frame);
                ffmpeg::av_frame_unref(frame);
                // The resampler may hold back a short frame entirely; then decoding goes on.
                if (stagedFrames() > before) return true;
                continue;
            }
            if (rc == AVERROR_EOF) {
                // The decoder is empty, but the resampler may still hold a tail. It is staged
                // once, and the next call ends the stream.
                if (swr && !swrFlushed) {
                    swrFlushed = true;
                    const std::size_t before = stagedFrames();
                    stage(nullptr);
                    if (stagedFrames() > before) return true;
                }
                finished = true;
                return false;
            }
            // After the end of the file no packet can follow, so an error is final. Before it, a
            // decoding error leads on to the next packet.
            if (rc != AVERROR(EAGAIN) && eofSent) {
                finished = true;
                return false;
            }
            if (eofSent) {
                finished = true;
                return false;
            }
            rc = ffmpeg::av_read_frame(fmt, pkt);
            if (rc < 0) {
                if (shrunk) throw MediaError::file("read", name(), "the file was shortened while it was read");
                // Invalid data from the demuxer counts as the end of the stream, so what was
                // decoded up to there stays usable.
                if (rc != AVERROR_EOF && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN))
                    throw MediaError::file("read", name(), avError(rc));
                if (rc == AVERROR(EAGAIN)) continue;
                // A null packet makes the decoder give out the frames it has held back and then
                // report the end.
                ffmpeg::avcodec_send_packet(dec, nullptr);
                eofSent = true;
                continue;
            }
            if (pkt->stream_index == stream) ffmpeg::avcodec_send_packet(dec, pkt);  // corrupt packets are skipped
            ffmpeg::av_packet_unref(pkt);
        }
    }
};

MediaReader::MediaReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    // Set first, because error messages take the file name from it. If a later step throws,
    // destroying impl_ releases what was opened.
    impl_->path = path;
    impl_->openContainer();
    impl_->openDecoder();
}

MediaReader::~MediaReader() = default;

MediaProbe MediaReader::probe(const std::filesystem::path& path) {
    try {
        // Stops short of openDecoder(), so nothing is staged; the destructor closes the file on
        // both ways out.
        Impl impl;
        impl.path = path;
        impl.openContainer();
        MediaProbe result;
        result.audioTracks = impl.audioTracks;
        if (impl.fmt->duration != AV_NOPTS_VALUE && impl.fmt->duration > 0)
            result.duration = static_cast<double>(impl.fmt->duration) / AV_TIME_BASE;
        return result;
    } catch (...) {
        return {};
    }
}

int MediaReader::audioTracks() const { return impl_->audioTracks; }
bool MediaReader::hasAudio() const { return impl_->stream >= 0 && impl_->primed; }

AudioFormat MediaReader::format() const {
    AudioFormat f;
    f.sample = SampleKind::float32;
    f.sampleRate = impl_->stream >= 0 ? impl_->rate : 0;
    f.channels = impl_->stream >= 0 ? impl_->channels : 0;
    f.interleaved = false;
    return f;
}

double MediaReader::duration() const {
    const AVFormatContext* fmt = impl_->fmt;
    if (impl_->stream >= 0) {
        const AVStream* s = fmt->streams[impl_->stream];
        // The chosen stream's own length is preferred, as the container's covers its other streams
        // too.
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0) return s->duration * av_q2d(s->time_base);
    }
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) return static_cast<double>(fmt->duration) / AV_TIME_BASE;
    return 0;
}

std::int64_t MediaReader::estimatedFrames() const {
    const double frames = duration() * impl_->rate;
    // The bounds also turn a NaN into 0 and keep the conversion within 64 bits. 2.5 seconds at
    // 44100 Hz gives 110250.
    return frames > 0 && frames < 9.2e18 ? static_cast<std::int64_t>(frames) : 0;
}

double MediaReader::fractionRead() const {
    const std::int64_t size = impl_->file->sizeAtOpen();
    if (size <= 0) return 0;
    // Seeking by 0 only asks for the position, and leaves out bytes that are buffered but not yet
    // consumed. The clamp turns an error code into 0.
    const std::int64_t at = ffmpeg::avio_seek(impl_->io, 0, SEEK_CUR);
    return std::clamp(static_cast<double>(at) / static_cast<double>(size), 0.0, 1.0);
}

std::int64_t MediaReader::position() const { return impl_->delivered; }

void MediaReader::seek(double seconds) {
    if (!hasAudio()) return;
    // Infinite and NaN times go to the start, as do negative ones.
    impl_->seekTo(std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0);
}

std::uint32_t MediaReader::read(PcmBuffer& into, std::uint32_t frames) {
    // Emptied first, so the buffer claims no frames if decoding throws; the position does not
    // advance then either.
    into.setFrameLength(0);
    if (!hasAudio() || impl_->staging.empty()) return 0;
    if (into.format().channels != impl_->channels || into.format().sample != SampleKind::float32)
        throw MediaError::file("read", impl_->name(), "buffer format differs");
    frames = std::min(frames, into.capacity());
    std::uint32_t written = 0;
    while (written < frames) {
        // Staged samples go first and decoding starts when they run out: for 500 frames with 300
        // staged, it copies 300, decodes, then copies the other 200 if there are enough.
        if (impl_->stagedFrames() == 0 && !impl_->decodeMore()) break;
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(impl_->stagedFrames(), frames - written));
        for (int c = 0; c < impl_->channels; ++c)
            std::memcpy(into.floatChannel(c) + written, impl_->staging[c].data() + impl_->stagingOffset, n * sizeof(float));
        impl_->stagingOffset += n;
        written += n;
    }
    into.setFrameLength(written);
    impl_->delivered += written;
    return written;
}

}  // namespace quillora::audio
