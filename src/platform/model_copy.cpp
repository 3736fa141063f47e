#include "platform/model_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace quillora::speech {

namespace fs = std::filesystem;

namespace {

constexpr const char* manifestName = "manifest";
constexpr const char* lockName = "lock";
constexpr const char* languageLockName = ".lock";
constexpr const char* tempPrefix = ".tmp-";

FileStamp stampOf(const fs::path& file) {
    FileStamp s{file.string()};
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        s.size = st.st_size;
        s.modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.inode = st.st_ino;
    }
    return s;
}

// An advisory lock on a file (created when missing), let go when the object goes or the
// process ends, however it ends.
class FileLock {
public:
    FileLock(const fs::path& file, int operation) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        int rc;
        while ((rc = ::flock(fd_, operation)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// The name of a copy: a hash (FNV-1a) of the source files' stamps, the same in every process.
std::string keyOf(const Stamps& source) {
    std::uint64_t h = 14695981039346656037ull;
    auto add = [&](const std::string& text) {
        for (unsigned char c : text) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xff;
        h *= 1099511628211ull;
    };
    for (const auto& s : source)
        add(s.path + '\n' + std::to_string(s.size) + '\n' + std::to_string(s.modified) + '\n' + std::to_string(s.inode));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

SpeechModel inside(const fs::path& folder, const SpeechModel& m) {
    SpeechModel c = m;
    c.folder = folder;
    c.acousticModel = folder / "acoustic";
    c.languageModel = folder / "lm" / m.languageModel.filename();
    c.dictionary = folder / "dict" / m.dictionary.filename();
    return c;
}

std::string line(char kind, const FileStamp& s, const std::string& path) {
    return std::string(1, kind) + '\t' + std::to_string(s.size) + '\t' + std::to_string(s.modified) + '\t' +
           std::to_string(s.inode) + '\t' + path + '\n';
}

// What the manifest of a copy at `folder` should say: the source's stamps and the copy's own,
// the latter by path inside the folder (the folder is renamed after it is written).
std::string manifest(const fs::path& folder, const Stamps& source, const Stamps& own) {
    std::string text = "quillora speech model copy 1\n";
    for (const auto& s : source) text += line('S', s, s.path);
    for (const auto& s : own) text += line('O', s, fs::path(s.path).lexically_relative(folder).string());
    return text;
}

bool syncFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeFile(const fs::path& file, const std::string& text) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return syncFile(file);
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes what is no longer wanted in a language's folder, its lock held: copies cut short
// (nobody writes one without that lock) and every copy but `keep` that no process uses.
void sweep(const fs::path& language, const std::string& keep) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(language, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& entry : entries) {
        const std::string name = entry.filename().string();
        if (name == languageLockName || name == keep) continue;
        std::error_code e;
        if (name.rfind(tempPrefix, 0) == 0 || !fs::is_directory(fs::symlink_status(entry, e))) {
            fs::remove_all(entry, e);
            continue;
        }
        FileLock unused(entry / lockName, LOCK_EX | LOCK_NB);
        if (unused.held()) fs::remove_all(entry, e);
    }
}

bool ensureFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace

std::vector<fs::path> modelFiles(const SpeechModel& m) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(m.acousticModel, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    if (files.empty()) files.push_back(m.acousticModel / "mdef");  // stamped as missing
    files.push_back(m.languageModel);
    files.push_back(m.dictionary);
    return files;
}

Stamps stampsOf(const SpeechModel& m) {
    Stamps out;
    for (const auto& f : modelFiles(m)) out.push_back(stampOf(f));
    return out;
}

fs::path ModelCopy::defaultCache() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Quillora" / "SpeechModels";
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".cache" / "Quillora" / "SpeechModels";
    return fs::temp_directory_path() / ("quillora-" + std::to_string(::getuid())) / "SpeechModels";
}

std::shared_ptr<const ModelCopy> ModelCopy::open(const fs::path& folder, const SpeechModel& model,
                                                 const Stamps& source) {
    std::shared_ptr<ModelCopy> copy(new ModelCopy);
    FileLock inUse(folder / lockName, LOCK_SH);
    if (!inUse.held()) return nullptr;
    copy->original_ = model;
    copy->copy_ = inside(folder, model);
    copy->folder_ = folder;
    copy->source_ = source;
    copy->own_ = stampsOf(copy->copy_);
    // Only a copy that is still as it was checked is used.
    if (readFile(folder / manifestName) != manifest(folder, source, copy->own_)) return nullptr;
    copy->lock_ = inUse.release();
    return copy;
}

std::shared_ptr<const ModelCopy> ModelCopy::obtain(const fs::path& cache, const SpeechModel& model,
                                                   const Stamps& source, const Check& check) {
    for (const auto& s : source)
        if (s.size < 0) return nullptr;
    fs::path language = cache / model.localeID;
    if (!ensureFolder(language)) {
        // A cache that cannot be written: one of this user's own under the temp folder.
        language = fs::temp_directory_path() / ("quillora-" + std::to_string(::getuid())) / "SpeechModels" /
                   model.localeID;
        if (!ensureFolder(language)) return nullptr;
    }
    FileLock languageLock(language / languageLockName, LOCK_EX);
    if (!languageLock.held()) return nullptr;

    const std::string key = keyOf(source);
    const fs::path folder = language / key;
    sweep(language, key);
    std::error_code ec;
    if (fs::exists(folder, ec)) {
        if (auto copy = open(folder, model, source)) return copy;
        // Damaged or left incomplete: made again unless another process still reads it.
        FileLock unused(folder / lockName, LOCK_EX | LOCK_NB);
        if (!unused.held()) return nullptr;
        fs::remove_all(folder, ec);
    }

    std::string pattern = (language / (std::string(tempPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return nullptr;
    const fs::path temp = pattern;
    auto fail = [&]() -> std::shared_ptr<const ModelCopy> {
        std::error_code e;
        fs::remove_all(temp, e);
        return nullptr;
    };
    const SpeechModel staged = inside(temp, model);
    for (const char* sub : {"acoustic", "lm", "dict"})
        if (fs::create_directory(temp / sub, ec); ec) return fail();
    const auto files = modelFiles(model);
    for (std::size_t i = 0; i + 2 < files.size(); ++i)
        if (fs::copy_file(files[i], staged.acousticModel / files[i].filename(), ec); ec) return fail();
    if (fs::copy_file(model.languageModel, staged.languageModel, ec); ec) return fail();
    if (fs::copy_file(model.dictionary, staged.dictionary, ec); ec) return fail();
    // Files written while they were copied would give a torn copy.
    if (stampsOf(model) != source) return fail();
    for (const auto& f : modelFiles(staged))
        if (!syncFile(f)) return fail();
    if (check && !check(staged)) return fail();
    if (!writeFile(temp / manifestName, manifest(temp, source, stampsOf(staged)))) return fail();
    std::ofstream(temp / lockName).flush();
    if (::rename(temp.c_str(), folder.c_str()) != 0) return fail();
    syncFile(language);
    return open(folder, model, source);
}

ModelCopy::~ModelCopy() {
    if (lock_ >= 0) ::close(lock_);
    // A copy of files that have changed since is of no more use to anyone: removed now when no
    // other process reads it (else by the next process that wants a copy of this model).
    if (folder_.empty() || stampsOf(original_) == source_) return;
    FileLock languageLock(folder_.parent_path() / languageLockName, LOCK_EX | LOCK_NB);
    if (!languageLock.held()) return;
    FileLock unused(folder_ / lockName, LOCK_EX | LOCK_NB);
    std::error_code ec;
    if (unused.held()) fs::remove_all(folder_, ec);
}

}  // namespace quillora::speech
