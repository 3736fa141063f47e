/*
 * Sets FFmpeg's log level to quiet once per process, whichever thread asks first.
 */
#include "platform/ffmpeg_log.h"

#include <mutex>

#include "platform/ffmpeg.h"

namespace quillora::audio {

void silenceFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { ffmpeg::av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace quillora::audio
