/*
 * Passes the request on to FFmpeg's loader, which opens the libraries.
 */
#include "platform/media_libraries.h"

#include "platform/ffmpeg.h"

namespace quillora::audio {

void openMediaLibraries() { ffmpeg::load(); }

}  // namespace quillora::audio
