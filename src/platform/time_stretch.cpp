/*
 * Runs float sound through a libavfilter graph of three filters: a source, atempo and a sink. The
 * constructor builds and configures the graph or throws. push() copies a buffer into a frame,
 * feeds the source and lets collect() append whatever the sink has ready, which may be nothing.
 * finish() marks the end and collects the rest; from then on both calls do nothing.
 */
#include "platform/time_stretch.h"

#include <cstring>
#include <string>

#include "platform/ffmpeg.h"

#include "platform/media_error.h"

namespace quillora::audio {
namespace {

// Returns the error for the caller to throw. The reason goes in twice: inside the user's sentence
// and on its own.
MediaError failure(const std::string& reason) {
    return MediaError("The playback speed could not be changed (" + reason + ").", reason);
}

}  // namespace

TimeStretch::TimeStretch(const AudioFormat& format, double tempo) : format_(format), tempo_(tempo) {
    if (format.sample != SampleKind::float32 || format.channels <= 0 || format.channels > 8 || !(format.sampleRate > 0))
        throw failure("unsupported format");
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(tempo >= 0.5 && tempo <= 2.0)) throw failure("unsupported speed");
    const int rate = static_cast<int>(format.sampleRate);
    graph_ = ffmpeg::avfilter_graph_alloc();
    frame_ = ffmpeg::av_frame_alloc();
    // Either allocation may have failed; both free calls accept null. The destructor does not run
    // when a constructor throws, so each failure after this point has to free by hand.
    if (!graph_ || !frame_) {
        ffmpeg::av_frame_free(&frame_);
        ffmpeg::avfilter_graph_free(&graph_);
        throw failure("out of memory");
    }
    AVChannelLayout layout{};
    ffmpeg::av_channel_layout_default(&layout, format.channels);
    char layoutName[64] = {};
    ffmpeg::av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
    ffmpeg::av_channel_layout_uninit(&layout);
    // For 48 kHz stereo:
    // "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=stereo". A time base of
    // one frame lets pts_ simply count frames.
    const std::string sourceArgs = "time_base=1/" + std::to_string(rate) + ":sample_rate=" + std::to_string(rate) +
                                   ":sample_fmt=fltp:channel_layout=" + layoutName;
    const std::string tempoArgs = "tempo=" + std::to_string(tempo);
    AVFilterContext* stretch = nullptr;
    int rc = ffmpeg::avfilter_graph_create_filter(&source_, ffmpeg::avfilter_get_by_name("abuffer"), "in", sourceArgs.c_str(), nullptr, graph_);
    // Each step runs only if those before it succeeded, so `rc` still holds the first error when
    // it is turned into text below.
    if (rc >= 0)
        rc = ffmpeg::avfilter_graph_create_filter(&stretch, ffmpeg::avfilter_get_by_name("atempo"), "tempo", tempoArgs.c_str(), nullptr, graph_);
    if (rc >= 0) rc = ffmpeg::avfilter_graph_create_filter(&sink_, ffmpeg::avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph_);
    if (rc >= 0) {
        // What comes out: interleaved float at the same rate and channels, ready for the output.
        const AVSampleFormat formats[] = {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE};
        // av_opt_set_int_list, spelled out: the macro would call FFmpeg directly.
        const unsigned count = ffmpeg::av_int_list_length_for_size(sizeof formats[0], formats, static_cast<std::uint64_t>(AV_SAMPLE_FMT_NONE));
        // The count leaves out the AV_SAMPLE_FMT_NONE terminator: one format, so 4 bytes. It has
        // to be set before avfilter_graph_config, which settles the formats between the filters.
        rc = ffmpeg::av_opt_set_bin(sink_, "sample_fmts", reinterpret_cast<const std::uint8_t*>(formats),
                                    static_cast<int>(count * sizeof formats[0]), AV_OPT_SEARCH_CHILDREN);
    }
    if (rc >= 0) rc = ffmpeg::avfilter_link(source_, 0, stretch, 0);
    if (rc >= 0) rc = ffmpeg::avfilter_link(stretch, 0, sink_, 0);
    if (rc >= 0) rc = ffmpeg::avfilter_graph_config(graph_, nullptr);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        ffmpeg::av_strerror(rc, text, sizeof text);
        ffmpeg::av_frame_free(&frame_);
        ffmpeg::avfilter_graph_free(&graph_);
        throw failure(text);
    }
}

// The graph owns its filters, so source_ and sink_ go with it and are not freed separately.
TimeStretch::~TimeStretch() {
    ffmpeg::av_frame_free(&frame_);
    ffmpeg::avfilter_graph_free(&graph_);
}

void TimeStretch::push(const PcmBuffer& in, std::vector<float>& out) {
    if (finished_ || in.frameLength() == 0) return;
    AVFrame* f = ffmpeg::av_frame_alloc();
    if (!f) throw failure("out of memory");
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = static_cast<int>(format_.sampleRate);
    ffmpeg::av_channel_layout_default(&f->ch_layout, format_.channels);
    f->nb_samples = static_cast<int>(in.frameLength());
    // The position of the buffer's first frame: buffers of 480 frames get 0, 480, 960.
    f->pts = pts_;
    // Sizes the planes from the format, layout and frame count, so those are set first.
    int rc = ffmpeg::av_frame_get_buffer(f, 0);
    if (rc >= 0) {
        for (int c = 0; c < format_.channels; ++c)
            std::memcpy(f->extended_data[c], in.floatChannel(c), in.frameLength() * sizeof(float));
        pts_ += in.frameLength();
        rc = ffmpeg::av_buffersrc_add_frame(source_, f);  // takes the frame's data
    }
    // Runs on success and failure alike. After a successful add only the empty frame is left to
    // free.
    ffmpeg::av_frame_free(&f);
    if (rc < 0) throw failure("the filter refused the sound");
    collect(out);
}

void TimeStretch::finish(std::vector<float>& out) {
    if (finished_) return;
    // Set before the end mark is sent, so push() stays shut even if the filter refuses the mark.
    finished_ = true;
    // Without the end-of-stream mark the filter keeps its last samples; nothing more to take then.
    if (ffmpeg::av_buffersrc_add_frame(source_, nullptr) < 0) return;
    collect(out);
}

void TimeStretch::collect(std::vector<float>& out) {
    for (;;) {
        const int rc = ffmpeg::av_buffersink_get_frame(sink_, frame_);
        if (rc < 0) return;  // nothing more for now, or the end
        const auto* data = reinterpret_cast<const float*>(frame_->data[0]);
        // Interleaved sound lies in one plane, so the count is frames times channels: 1024 stereo
        // frames append 2048 floats.
        out.insert(out.end(), data, data + static_cast<std::size_t>(frame_->nb_samples) * format_.channels);
        // frame_ is reused, so its data is released before the next round fills it.
        ffmpeg::av_frame_unref(frame_);
    }
}

}  // namespace quillora::audio
