#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/speech_models.h"

namespace quillora::speech {

// What a file looks like on disk; a file that is missing has size -1.
struct FileStamp {
    std::string path;
    long long size = -1;
    long long modified = 0;  // nanoseconds
    unsigned long long inode = 0;
    bool operator==(const FileStamp&) const = default;
};
using Stamps = std::vector<FileStamp>;

// The files a decoder reads from a model: every file of the acoustic model folder, the
// language model and the dictionary.
std::vector<std::filesystem::path> modelFiles(const SpeechModel& model);
Stamps stampsOf(const SpeechModel& model);

// A checked copy of a model's files, for decoders to read. The decoder reads its files again
// at every reset and maps some of them, so it must never see the user's folder change under
// it: it reads a copy that nothing else writes.
//
// Copies live in a cache folder, one per language and state of the model's files, and are
// reused by later runs and other processes. A copy is published whole (made under a temporary
// name, then renamed) and only after it passed the check; a process that uses one holds a
// shared lock on it. Each time a copy is wanted, what is no longer wanted is removed: copies
// cut short (a process killed while copying) and copies of older states of the files that no
// process uses. So the cache holds at most one copy per language and state in use, whatever
// happens to the processes.
class ModelCopy {
public:
    using Check = std::function<bool(const SpeechModel& copy)>;

    // "$XDG_CACHE_HOME/Quillora/SpeechModels" (default "~/.cache/Quillora/SpeechModels").
    static std::filesystem::path defaultCache();

    // The copy of `model` whose files were as `source` says (stamped by the caller before):
    // the cached one when it is there and intact, else a new one that passed `check`. None
    // when a file is missing, changes while it is copied, the copy fails the check, or the
    // cache cannot be written.
    static std::shared_ptr<const ModelCopy> obtain(const std::filesystem::path& cache, const SpeechModel& model,
                                                   const Stamps& source, const Check& check);

    ~ModelCopy();
    ModelCopy(const ModelCopy&) = delete;
    ModelCopy& operator=(const ModelCopy&) = delete;

    const SpeechModel& model() const { return copy_; }  // paths inside the copy
    const Stamps& source() const { return source_; }
    const std::filesystem::path& folder() const { return folder_; }
    // False when something removed or changed the copy's files since it was taken.
    bool intact() const { return stampsOf(copy_) == own_; }

private:
    ModelCopy() = default;
    static std::shared_ptr<const ModelCopy> open(const std::filesystem::path& folder, const SpeechModel& model,
                                                 const Stamps& source);

    SpeechModel original_;
    SpeechModel copy_;
    std::filesystem::path folder_;
    Stamps source_;
    Stamps own_;
    int lock_ = -1;  // shared lock held while this copy is in use
};

}  // namespace quillora::speech
