#pragma once
#include <cstdint>
#include <filesystem>

namespace quillora::audio {

// A read-only descriptor on a regular file. Opening never blocks (FIFOs, devices and folders
// are refused after a non-blocking open), so no outside path can hang a reader.
class RegularFile {
public:
    // Throws MediaError ("not a regular file", or the system's reason).
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    int fd() const { return fd_; }
    // Size when opened; a read that ends before it means the file shrank underneath us.
    std::int64_t sizeAtOpen() const { return size_; }

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
};

}  // namespace quillora::audio
