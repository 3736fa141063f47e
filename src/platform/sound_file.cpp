/*
 * Opens a file just long enough to copy the figures libsndfile parsed, turning every failure into
 * nullopt.
 */
#include "platform/sound_file.h"

#include "platform/regular_file.h"
#include "platform/sndfile.h"

namespace quillora::audio {

std::optional<SoundFileInfo> soundFileInfo(const std::filesystem::path& path) {
    try {
        RegularFile file(path);
        SF_INFO info{};
        // SF_FALSE leaves closing the descriptor to RegularFile.
        SNDFILE* sf = sndfile::sf_open_fd(file.fd(), SFM_READ, &info, SF_FALSE);
        if (!sf) return std::nullopt;
        sndfile::sf_close(sf);
        return SoundFileInfo{info.frames, info.samplerate, info.channels};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quillora::audio
