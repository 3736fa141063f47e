/*
 * Opens a path and owns the descriptor until destruction, once the type check has passed.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/media_error.h"

namespace quillora::audio {

RegularFile::RegularFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw MediaError::file("opened", name, std::strerror(errno));
    struct stat st {};
    // Asks the descriptor, not the path, so that the file checked is the file read. A constructor
    // that throws never reaches the destructor, hence the close here.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw MediaError::file("opened", name, "not a regular file");
    }
    // Back to blocking reads: regular files never block indefinitely.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = st.st_size;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillora::audio
