/*
 * Decodes through libsndfile into an interleaved scratch vector, then spreads the samples over the
 * planes of the caller's buffer. The constructor opens the descriptor, loads the library and opens
 * the handle, in that order. The handle keeps the current frame: read() advances it and seek()
 * sets where the next read begins.
 */
#include "platform/sound_file_reader.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/media_error.h"
#include "platform/regular_file.h"
#include "platform/sndfile.h"

namespace quillora::audio {

struct SoundFileReader::Impl {
    std::filesystem::path path;
    std::optional<RegularFile> file;
    SNDFILE* sf = nullptr;
    SF_INFO info{};
    std::vector<float> interleaved;

    // Runs before the members are destroyed, so the descriptor in file is still open while
    // libsndfile closes its handle.
    ~Impl() {
        if (sf) sndfile::sf_close(sf);
    }
    std::string name() const { return path.filename().string(); }
};

SoundFileReader::SoundFileReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->file.emplace(path);
    try {
        // Loading explicitly turns an absent library into a MediaError that names the file.
        sndfile::library.load();
    } catch (const LibraryUnavailable& e) {
        throw MediaError::file("opened", impl_->name(), e.what());
    }
    impl_->sf = sndfile::sf_open_fd(impl_->file->fd(), SFM_READ, &impl_->info, SF_FALSE);
    // There is no handle to ask after a failed open, so null fetches the library's last open
    // error.
    if (!impl_->sf) throw MediaError::file("opened", impl_->name(), sndfile::sf_strerror(nullptr));
    if (impl_->info.samplerate <= 0 || impl_->info.channels <= 0 || impl_->info.channels > 64 || impl_->info.frames <= 0)
        throw MediaError::file("opened", impl_->name(), "it holds no sound");
}

SoundFileReader::~SoundFileReader() = default;

AudioFormat SoundFileReader::format() const {
    return AudioFormat{SampleKind::float32, static_cast<double>(impl_->info.samplerate), impl_->info.channels, false};
}

std::int64_t SoundFileReader::frames() const { return impl_->info.frames; }

std::uint32_t SoundFileReader::read(PcmBuffer& into, std::uint32_t frames) {
    // Set first, so that a throw below leaves the buffer empty.
    into.setFrameLength(0);
    const int channels = impl_->info.channels;
    if (into.format().channels != channels || into.format().sample != SampleKind::float32)
        throw MediaError::file("read", impl_->name(), "buffer format differs");
    frames = std::min(frames, into.capacity());
    impl_->interleaved.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
    const sf_count_t got = sndfile::sf_readf_float(impl_->sf, impl_->interleaved.data(), frames);
    // Zero frames alone means the end; only the handle's error state tells a failure from it.
    if (got < 0 || (got == 0 && sndfile::sf_error(impl_->sf) != SF_ERR_NO_ERROR))
        throw MediaError::file("read", impl_->name(), sndfile::sf_strerror(impl_->sf));
    for (int c = 0; c < channels; ++c) {
        float* plane = into.floatChannel(c);
        // With 2 channels, frame 3 of channel 1 comes from index 3 * 2 + 1 = 7.
        for (sf_count_t i = 0; i < got; ++i) plane[i] = impl_->interleaved[static_cast<std::size_t>(i * channels + c)];
    }
    into.setFrameLength(static_cast<std::uint32_t>(got));
    return static_cast<std::uint32_t>(got);
}

void SoundFileReader::seek(std::int64_t frame) {
    frame = std::clamp<std::int64_t>(frame, 0, impl_->info.frames);
    if (sndfile::sf_seek(impl_->sf, frame, SEEK_SET) < 0) throw MediaError::file("read", impl_->name(), sndfile::sf_strerror(impl_->sf));
}

}  // namespace quillora::audio
