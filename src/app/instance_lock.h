#pragma once
#include <filesystem>
#include <string>

namespace quillora {

// One running Quillora per library: an exclusive flock on a hidden file in the library root,
// held until the object goes (the process ends). A second process on the same library would
// otherwise "recover" a recording still being written and overwrite the first one's saves.
class InstanceLock {
public:
    enum class State {
        Acquired,  // this process owns the library
        Held,      // another process owns it
        Failed,    // the lock file could not be opened or locked (see error())
    };

    static constexpr const char* kFileName = ".quillora.lock";

    // Creates the root when missing (a fresh install), then tries the lock without waiting.
    explicit InstanceLock(const std::filesystem::path& root);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    bool acquired() const { return state_ == State::Acquired; }
    // The canonical root (symbolic links and ".." resolved): two spellings of one folder are
    // one instance.
    const std::filesystem::path& root() const { return root_; }
    // Why the lock failed, as a sentence (empty otherwise).
    const std::string& error() const { return error_; }

private:
    std::filesystem::path root_;
    State state_ = State::Failed;
    std::string error_;
    int fd_ = -1;
};

}  // namespace quillora
