#pragma once
// FFmpeg's functions, reached through its libraries opened on first use. Linked directly, FFmpeg
// and the ~130 libraries it needs would be loaded and relocated before main on every start,
// though most starts never read or write a media file; opened here, the cost moves to the first
// use (or to a warm-up after the window is shown).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <string>

#include "core/lazy_library.h"

namespace quillora::audio::ffmpeg {

// Throws the MediaError of a media library that cannot be opened or lacks a function.
[[noreturn]] void unavailable(const std::string& reason);

// Each opens the ones it needs itself.
#define QUILLORA_FFMPEG_LIBRARY(name, major) \
    inline constinit LazyLibrary name##Library { "lib" #name ".so." AV_STRINGIFY(major), &unavailable }
QUILLORA_FFMPEG_LIBRARY(avutil, LIBAVUTIL_VERSION_MAJOR);
QUILLORA_FFMPEG_LIBRARY(avcodec, LIBAVCODEC_VERSION_MAJOR);
QUILLORA_FFMPEG_LIBRARY(avformat, LIBAVFORMAT_VERSION_MAJOR);
QUILLORA_FFMPEG_LIBRARY(avfilter, LIBAVFILTER_VERSION_MAJOR);
QUILLORA_FFMPEG_LIBRARY(swresample, LIBSWRESAMPLE_VERSION_MAJOR);
#undef QUILLORA_FFMPEG_LIBRARY

// Opens every FFmpeg library once (later calls return at once). Throws MediaError when one
// cannot be opened.
void load();

// The functions this program uses, named as in FFmpeg's headers (with their exact types). Some
// declarations carry attributes (warn_unused_result, malloc) that a function type cannot keep.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define QUILLORA_FFMPEG_FUNCTION(library, name) QUILLORA_LAZY_FUNCTION(library##Library, name)

// avutil
QUILLORA_FFMPEG_FUNCTION(avutil, av_channel_layout_check);
QUILLORA_FFMPEG_FUNCTION(avutil, av_channel_layout_compare);
QUILLORA_FFMPEG_FUNCTION(avutil, av_channel_layout_copy);
QUILLORA_FFMPEG_FUNCTION(avutil, av_channel_layout_default);
QUILLORA_FFMPEG_FUNCTION(avutil, av_channel_layout_describe);
QUILLORA_FFMPEG_FUNCTION(avutil, av_channel_layout_uninit);
QUILLORA_FFMPEG_FUNCTION(avutil, av_dict_free);
QUILLORA_FFMPEG_FUNCTION(avutil, av_dict_set);
QUILLORA_FFMPEG_FUNCTION(avutil, av_frame_alloc);
QUILLORA_FFMPEG_FUNCTION(avutil, av_frame_free);
QUILLORA_FFMPEG_FUNCTION(avutil, av_frame_get_buffer);
QUILLORA_FFMPEG_FUNCTION(avutil, av_frame_make_writable);
QUILLORA_FFMPEG_FUNCTION(avutil, av_frame_unref);
QUILLORA_FFMPEG_FUNCTION(avutil, av_free);
QUILLORA_FFMPEG_FUNCTION(avutil, av_freep);
QUILLORA_FFMPEG_FUNCTION(avutil, av_int_list_length_for_size);
QUILLORA_FFMPEG_FUNCTION(avutil, av_log_set_level);
QUILLORA_FFMPEG_FUNCTION(avutil, av_malloc);
QUILLORA_FFMPEG_FUNCTION(avutil, av_opt_set_bin);
QUILLORA_FFMPEG_FUNCTION(avutil, av_opt_set_double);
QUILLORA_FFMPEG_FUNCTION(avutil, av_strerror);
// avcodec
QUILLORA_FFMPEG_FUNCTION(avcodec, av_packet_alloc);
QUILLORA_FFMPEG_FUNCTION(avcodec, av_packet_free);
QUILLORA_FFMPEG_FUNCTION(avcodec, av_packet_rescale_ts);
QUILLORA_FFMPEG_FUNCTION(avcodec, av_packet_unref);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_alloc_context3);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_find_encoder_by_name);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_flush_buffers);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_free_context);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_open2);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_parameters_from_context);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_parameters_to_context);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_receive_frame);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_receive_packet);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_send_frame);
QUILLORA_FFMPEG_FUNCTION(avcodec, avcodec_send_packet);
// avformat
QUILLORA_FFMPEG_FUNCTION(avformat, av_find_best_stream);
QUILLORA_FFMPEG_FUNCTION(avformat, av_read_frame);
QUILLORA_FFMPEG_FUNCTION(avformat, av_seek_frame);
QUILLORA_FFMPEG_FUNCTION(avformat, av_write_frame);
QUILLORA_FFMPEG_FUNCTION(avformat, av_write_trailer);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_alloc_context);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_alloc_output_context2);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_close_input);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_find_stream_info);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_free_context);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_new_stream);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_open_input);
QUILLORA_FFMPEG_FUNCTION(avformat, avformat_write_header);
QUILLORA_FFMPEG_FUNCTION(avformat, avio_alloc_context);
QUILLORA_FFMPEG_FUNCTION(avformat, avio_closep);
QUILLORA_FFMPEG_FUNCTION(avformat, avio_context_free);
QUILLORA_FFMPEG_FUNCTION(avformat, avio_open2);
QUILLORA_FFMPEG_FUNCTION(avformat, avio_seek);
// avfilter
QUILLORA_FFMPEG_FUNCTION(avfilter, av_buffersink_get_frame);
QUILLORA_FFMPEG_FUNCTION(avfilter, av_buffersrc_add_frame);
QUILLORA_FFMPEG_FUNCTION(avfilter, avfilter_get_by_name);
QUILLORA_FFMPEG_FUNCTION(avfilter, avfilter_graph_alloc);
QUILLORA_FFMPEG_FUNCTION(avfilter, avfilter_graph_config);
QUILLORA_FFMPEG_FUNCTION(avfilter, avfilter_graph_create_filter);
QUILLORA_FFMPEG_FUNCTION(avfilter, avfilter_graph_free);
QUILLORA_FFMPEG_FUNCTION(avfilter, avfilter_link);
// swresample
QUILLORA_FFMPEG_FUNCTION(swresample, swr_alloc_set_opts2);
QUILLORA_FFMPEG_FUNCTION(swresample, swr_convert);
QUILLORA_FFMPEG_FUNCTION(swresample, swr_free);
QUILLORA_FFMPEG_FUNCTION(swresample, swr_get_out_samples);
QUILLORA_FFMPEG_FUNCTION(swresample, swr_init);

#undef QUILLORA_FFMPEG_FUNCTION
#pragma GCC diagnostic pop

}  // namespace quillora::audio::ffmpeg
