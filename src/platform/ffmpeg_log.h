#pragma once

namespace quillora::audio {

// Turns FFmpeg's own log off for the whole process. Its lines (demuxers refused, damaged frames
// skipped, estimated durations) would reach stderr, but the application keeps no log and every
// failure reaches the caller as an error. Cheap after the first call; call before any FFmpeg use.
void silenceFfmpegLog();

}  // namespace quillora::audio
