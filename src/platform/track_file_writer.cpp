#include "platform/track_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/media_error.h"
#include "platform/sndfile.h"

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

// Retries a call cut short by a signal.
template <class F>
int retried(F call) {
    int result;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

TrackFileWriter::TrackFileWriter(const std::filesystem::path& path) : path_(path) {
    const std::string name = path.filename().string();
    // Made and locked under a hidden name, then renamed over whatever is at `path`: under its
    // real name the track is never seen unlocked while its writer lives. The hidden name follows
    // the pattern of partial files, so one left by a kill is cleared with theirs.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path partial =
        path.parent_path() / ("." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part");
    fd_ = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw MediaError::file("created", name, std::strerror(errno));
    auto fail = [&](const std::string& reason) {
        if (file_) sndfile::sf_close(file_);
        file_ = nullptr;
        ::close(fd_);
        fd_ = -1;
        ::unlink(partial.c_str());
        return MediaError::file("created", name, reason);
    };
    if (retried([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) != 0) throw fail(std::strerror(errno));
    try {
        sndfile::library.load();
    } catch (const LibraryUnavailable& e) {
        throw fail(e.what());
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = containerFor(path) | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    file_ = sndfile::sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (!file_) throw fail(sndfile::sf_strerror(nullptr));
    sndfile::sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (containerFor(path) != SF_FORMAT_CAF) {
        sizeField_ = -1;
        sndfile::sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) throw fail(std::strerror(errno));
}

TrackFileWriter::~TrackFileWriter() { close(); }

void TrackFileWriter::close() {
    if (file_) sndfile::sf_close(file_);
    file_ = nullptr;
    // Last: the lock goes with the descriptor, once every frame is in the file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TrackFileWriter::isBeingWritten(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        held = retried([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // drops the shared lock taken just now, if any
    return held;
}

void TrackFileWriter::write(const PcmBuffer& buffer) {
    const std::string name = path_.filename().string();
    if (!file_) throw MediaError::file("written", name, "the file is closed");
    const AudioFormat& f = buffer.format();
    if (f.sample != SampleKind::float32 || f.channels != channels || f.sampleRate != sampleRate)
        throw MediaError::file("written", name, "the buffer is not 32-bit float, 48 kHz, mono");
    const sf_count_t n = buffer.frameLength();
    if (n == 0) return;
    const sf_count_t done = sndfile::sf_writef_float(file_, buffer.floatChannel(0), n);
    frames_ += done;
    if (done != n) throw MediaError::file("written", name, sndfile::sf_strerror(file_));
    if (sizeField_ >= 0 && !updateLength()) throw MediaError::file("written", name, std::strerror(errno));
}

// The data chunk's size (the audio's bytes and a 4-byte edit count, big-endian), set once the
// audio is in: a crash between the two leaves a shorter length, never a longer one. The library
// wrote the header with the first frames; its chunks lead up to the data chunk.
bool TrackFileWriter::updateLength() {
    if (sizeField_ == 0) {
        unsigned char header[8192];
        const ssize_t got = ::pread(fd_, header, sizeof header, 0);
        if (got < 8) return false;
        const auto at = [&](long i) {
            std::uint64_t v = 0;
            for (int k = 0; k < 8; ++k) v = (v << 8) | header[i + k];
            return v;
        };
        for (long i = 8; i + 12 <= got;) {
            if (std::memcmp(header + i, "data", 4) == 0) {
                sizeField_ = i + 4;
                break;
            }
            const std::uint64_t size = at(i + 4);
            if (size > std::uint64_t(got)) break;
            i += 12 + static_cast<long>(size);
        }
        if (sizeField_ == 0) {
            errno = EINVAL;
            return false;
        }
    }
    std::uint64_t size = static_cast<std::uint64_t>(frames_) * channels * 2 + 4;
    unsigned char field[8];
    for (int k = 7; k >= 0; --k, size >>= 8) field[k] = static_cast<unsigned char>(size & 0xff);
    ssize_t put;
    do {
        put = ::pwrite(fd_, field, sizeof field, sizeField_);
    } while (put < 0 && errno == EINTR);
    if (put == sizeof field) return true;
    if (put >= 0) errno = EIO;
    return false;
}

}  // namespace quillora::audio
