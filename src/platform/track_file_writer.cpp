#include "platform/track_file_writer.h"

#include <sndfile.h>

#include <system_error>

#include "platform/media_error.h"

namespace quillora::audio {
namespace {

int containerFor(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (auto& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');  // ASCII only: a file type, not user text
    if (ext == ".wav") return SF_FORMAT_WAV;
    if (ext == ".aif" || ext == ".aiff") return SF_FORMAT_AIFF;
    return SF_FORMAT_CAF;
}

}  // namespace

TrackFileWriter::TrackFileWriter(const std::filesystem::path& path) : path_(path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = containerFor(path) | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) throw MediaError::file("created", path.filename().string(), sf_strerror(nullptr));
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

TrackFileWriter::~TrackFileWriter() { close(); }

void TrackFileWriter::close() {
    if (file_) sf_close(file_);
    file_ = nullptr;
}

void TrackFileWriter::write(const PcmBuffer& buffer) {
    const std::string name = path_.filename().string();
    if (!file_) throw MediaError::file("written", name, "the file is closed");
    const AudioFormat& f = buffer.format();
    if (f.sample != SampleKind::float32 || f.channels != channels || f.sampleRate != sampleRate)
        throw MediaError::file("written", name, "the buffer is not 32-bit float, 48 kHz, mono");
    const sf_count_t n = buffer.frameLength();
    if (n == 0) return;
    const sf_count_t done = sf_writef_float(file_, buffer.floatChannel(0), n);
    frames_ += done;
    if (done != n) throw MediaError::file("written", name, sf_strerror(file_));
}

}  // namespace quillora::audio
