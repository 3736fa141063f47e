#include "core/library_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "core/bulk_allocation.h"
#include "core/transcript_json.h"

namespace fs = std::filesystem;

namespace quillora {
namespace {

constexpr const char* kTranscriptFile = "transcript.json";
// Larger files cannot be a transcript the application wrote (256 MiB holds some two thousand
// hours of speech); they are skipped by their size, before anything is read.
constexpr std::size_t kMaxTranscriptBytes = std::size_t{256} << 20;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw Error(what + " “" + path.string() + "”: " + std::strerror(error) + ".");
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

enum class FileRead { read, unopened, unusable };

// Reads the whole of a regular file into `buffer`, followed by the parser's padding; the buffer
// is kept between files so its pages are not mapped anew each time. Never blocks on a FIFO.
FileRead readRegularFile(const fs::path& path, std::vector<char>& buffer, std::size_t& size) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) return FileRead::unopened;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileRead::unusable;
    if (static_cast<unsigned long long>(st.st_size) > kMaxTranscriptBytes) return FileRead::unusable;
    // One byte more than expected, to see the end when the file has not grown since fstat.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    size = 0;
    for (;;) {
        if (buffer.size() < capacity + TranscriptReader::kPadding) buffer.resize(capacity + TranscriptReader::kPadding);
        ssize_t n = ::read(file.fd, buffer.data() + size, capacity - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileRead::unusable;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
        if (size == capacity) {
            if (capacity > kMaxTranscriptBytes) return FileRead::unusable;
            capacity *= 2;
        }
    }
    std::memset(buffer.data() + size, 0, TranscriptReader::kPadding);
    return FileRead::read;
}

// Names of the root's entries in listing order, hidden ones skipped; empty when unlistable.
std::vector<std::string> listRoot(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        names.push_back(std::move(name));
    }
    return names;
}

bool existsNoFollow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

struct Loader {
    TranscriptReader reader;
    std::vector<char> buffer;
};

// `unopened` tells whether the folder's transcript could not even be opened.
std::optional<Transcript> loadFolder(Loader& loader, const fs::path& root, const std::string& name, bool& unopened) {
    std::size_t size = 0;
    const FileRead read = readRegularFile(root / name / kTranscriptFile, loader.buffer, size);
    unopened = read == FileRead::unopened;
    if (read != FileRead::read) return std::nullopt;
    auto transcript = loader.reader.readPadded(loader.buffer.data(), size);
    if (!transcript || transcript->id.text() != name) return std::nullopt;
    return transcript;
}

// A cut-off recording: a folder with the application's own name for it, a recording's file and
// no transcript (not even a broken one or a link to nothing).
bool isUnfinishedFolder(const fs::path& root, const std::string& name) {
    static constexpr const char* kRecordingFiles[] = {"recording.caf", "recording.m4a", "me.caf", "me.m4a"};
    // Only the application's own folder names: a lower-case twin would strand its audio.
    auto id = Uuid::parse(name);
    if (!id || id->text() != name) return false;
    const fs::path folder = root / name;
    if (existsNoFollow(folder / kTranscriptFile)) return false;
    return std::any_of(std::begin(kRecordingFiles), std::end(kRecordingFiles),
                       [&](const char* file) { return existsNoFollow(folder / file); });
}

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
}

void fsyncFolder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

LibraryStore::LibraryStore(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    fs::create_directories(root_, ec);
}

fs::path LibraryStore::defaultRoot() {
    if (const char* library = std::getenv("QUILLORA_LIBRARY"); library && *library) return library;
    fs::path data;
    // XDG base directories must be absolute; a relative one is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        data = xdg;
    } else {
        fs::path home = homeFolder();
        // Without any home folder, the library lives beside the working folder.
        data = home.empty() ? fs::current_path() / ".local" / "share" : home / ".local" / "share";
    }
    return data / "Quillora" / "Library";
}

std::size_t LibraryStore::Read::list() {
    std::call_once(listed_, [this] {
        names_ = listRoot(root_);
        loaded_.resize(names_.size());
        unfinished_.assign(names_.size(), 0);
    });
    return names_.size();
}

void LibraryStore::Read::work() {
    const std::size_t count = list();
    std::optional<Loader> loader;  // a parser per thread, made once it has a folder to read
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count;) {
        if (!loader) loader.emplace();
        bool unopened = false;
        loaded_[i] = loadFolder(*loader, root_, names_[i], unopened);
        // Only a folder whose transcript could not be opened can be a cut-off recording.
        if (unopened) unfinished_[i] = isUnfinishedFolder(root_, names_[i]);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            std::lock_guard lock(doneLock_);
            allDone_ = true;
            doneChanged_.notify_all();
        }
    }
}

LibraryStore::Contents LibraryStore::Read::finish() {
    const std::size_t count = list();
    if (done_.load(std::memory_order_acquire) < count) {
        std::unique_lock lock(doneLock_);
        doneChanged_.wait(lock, [this] { return allDone_; });
    }

    // Ordered by index, then each transcript moved once.
    std::vector<std::size_t> order;
    order.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (loaded_[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return loaded_[a]->created > loaded_[b]->created; });
    Contents contents;
    contents.transcripts.reserve(order.size());
    for (std::size_t i : order) contents.transcripts.push_back(std::move(*loaded_[i]));
    for (std::size_t i = 0; i < count; ++i)
        if (unfinished_[i]) contents.unfinished.push_back(root_ / names_[i]);
    loaded_.clear();
    return contents;
}

LibraryStore::Contents LibraryStore::loadContents(const std::function<void()>& parsing, std::size_t threads) const {
    Read read(*this);
    const std::size_t count = read.list();
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (threads != 0) cores = std::min(cores, threads);
    const std::size_t workers = std::min(cores, count / 8);

    // Parsed on fresh threads (whose heaps take huge pages), unless too few folders to share.
    BulkAllocation::Scope bulk;
    std::vector<std::jthread> made;
    for (std::size_t w = 0; w < workers; ++w) {
        try {
            made.emplace_back([&read] {
                BulkAllocation::prepareThisThread();
                read.work();
            });
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower
        }
    }
    if (parsing) parsing();
    if (made.empty()) read.work();
    return read.finish();
}

std::vector<Transcript> LibraryStore::loadAll(const std::function<void()>& parsing, std::size_t threads) const {
    return loadContents(parsing, threads).transcripts;
}

std::vector<fs::path> LibraryStore::unfinishedFolders() const {
    std::vector<fs::path> folders;
    for (const auto& name : listRoot(root_))
        if (isUnfinishedFolder(root_, name)) folders.push_back(root_ / name);
    return folders;
}

void LibraryStore::save(const Transcript& transcript) const {
    const std::string json = TranscriptJson::write(transcript);  // before touching the disk
    const fs::path dir = folder(transcript.id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail("Could not create the folder", dir, ec.value());

    std::string temp = (dir / ".transcript.json.XXXXXX").string();
    Fd file(::mkstemp(temp.data()));
    if (file.fd < 0) fail("Could not create a file in the folder", dir, errno);
    auto discard = [&](int error) {
        ::unlink(temp.c_str());
        fail("Could not write", dir / kTranscriptFile, error);
    };
    for (std::size_t written = 0; written < json.size();) {
        ssize_t n = ::write(file.fd, json.data() + written, json.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd) != 0) discard(errno);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) discard(errno);
    if (::rename(temp.c_str(), (dir / kTranscriptFile).c_str()) != 0) discard(errno);
    fsyncFolder(dir);
}

void LibraryStore::deleteTranscript(const Uuid& id) const {
    const fs::path dir = folder(id);
    std::error_code ec;
    auto status = fs::symlink_status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) fail("Could not remove the folder", dir, ec.value());
    if (!fs::exists(status)) return;
    // remove_all never follows symbolic links: a linked folder loses only the link.
    fs::remove_all(dir, ec);
    if (ec) fail("Could not remove the folder", dir, ec.value());
}

std::optional<fs::path> LibraryStore::audioURL(const Transcript& transcript) const {
    if (!transcript.audioFile) return std::nullopt;
    return fileInFolder(transcript.id, *transcript.audioFile);
}

std::optional<fs::path> LibraryStore::fileInFolder(const Uuid& id, std::string_view name) const {
    if (!isPlainFileName(name)) return std::nullopt;
    fs::path path = folder(id) / fs::path(std::string(name));
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

bool LibraryStore::isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace quillora
