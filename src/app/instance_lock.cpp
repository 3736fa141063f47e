#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace quillora {

InstanceLock::InstanceLock(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    root_ = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (root_.empty()) root_ = root;
    const fs::path file = root_ / kFileName;
    // Not inherited by children (a share helper, an opener): they must not keep the library.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = "The library's lock file " + file.string() + " could not be opened: " + std::strerror(errno);
        return;
    }
    int result;
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        state_ = State::Acquired;
        return;
    }
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
        state_ = State::Held;
    } else {
        error_ = "The library's lock file " + file.string() + " could not be locked: " + std::strerror(error);
    }
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the lock; the file stays (removing it would race a
    // process that just opened it).
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillora
