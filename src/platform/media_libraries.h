#pragma once

namespace quillora::audio {

// FFmpeg's libraries are opened on their first use, which takes a while (~130 libraries). Call
// this where that wait must not fall on a time-critical path (a capture callback, the first
// playback): it opens them now, or waits until another thread has. Throws MediaError when they
// cannot be opened.
void openMediaLibraries();

}  // namespace quillora::audio
