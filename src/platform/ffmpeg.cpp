/*
 * Opens the FFmpeg libraries one after another and turns a failure to open one into a MediaError
 * that carries the reason.
 */
#include "platform/ffmpeg.h"

#include "platform/media_error.h"

namespace quillora::audio::ffmpeg {

void unavailable(const std::string& reason) {
    throw MediaError("The media libraries could not be loaded (" + reason + ").", reason);
}

void load() {
    for (LazyLibrary* library : {&avutilLibrary, &avcodecLibrary, &avformatLibrary, &avfilterLibrary, &swresampleLibrary})
        library->load();
}

}  // namespace quillora::audio::ffmpeg
