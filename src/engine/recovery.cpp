#include "engine/recovery.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "core/uuid.h"
#include "platform/task.h"
#include "platform/track_file_writer.h"

namespace quillora::Recovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrackBases[] = {"recording", "me", "others"};

// A track file of a take's own: never a link (which may lead out of the library) nor a pipe.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool isCaf(const fs::path& p) { return p.extension() == ".caf"; }

bool isTrackName(const std::string& name) {
    return std::any_of(std::begin(kTrackBases), std::end(kTrackBases), [&](const std::string& base) {
        return name == base + ".caf" || name == base + ".m4a";
    });
}

// A recorder that is still running holds its tracks locked (the app's own take is skipped by
// the caller; this is another process's).
bool beingWritten(const fs::path& folder) {
    return std::any_of(std::begin(kTrackBases), std::end(kTrackBases), [&](const std::string& base) {
        return audio::TrackFileWriter::isBeingWritten(folder / (base + ".caf"));
    });
}

// A track cut off before its first frame: nothing but (part of) a header. The size bound keeps
// a damaged file that merely cannot be measured.
bool emptyTrack(const fs::path& p, const Tools& tools) {
    constexpr std::uintmax_t kHeaderOnly = 4096;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) return false;
    return size == 0 || (size <= kHeaderOnly && !(tools.duration(p) > 0));
}

// The files of a take killed while it was being prepared: only track files, none with a frame.
std::optional<std::vector<fs::path>> onlyEmptyTracks(const fs::path& folder, const Tools& tools) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (!isTrackName(p.filename().string()) || !present(p) || !emptyTrack(p, tools)) return std::nullopt;
        files.push_back(p);
    }
    if (ec || files.empty()) return std::nullopt;
    return files;
}

bool processAlive(pid_t pid) {
    if (pid == ::getpid()) return true;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The writer's process of ".<name>.<pid>-<n>.part", or none when the name is not one.
std::optional<pid_t> partialWriter(const std::string& name) {
    constexpr std::string_view suffix = ".part";
    if (name.size() < 1 + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) return std::nullopt;
    const std::string_view stem(name.data(), name.size() - suffix.size());
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto dot = stem.rfind('.', dash);
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto number = [](std::string_view digits, auto& value) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    };
    pid_t pid = 0;
    unsigned long counter = 0;
    if (!number(stem.substr(dot + 1, dash - dot - 1), pid) || pid <= 0 || !number(stem.substr(dash + 1), counter))
        return std::nullopt;
    return pid;
}

}  // namespace

int removeDeadPartials(const fs::path& folder) {
    std::vector<fs::path> dead;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = partialWriter(it->path().filename().string());
        if (pid && !processAlive(*pid)) dead.push_back(it->path());
    }
    int removed = 0;
    for (const fs::path& p : dead) {
        std::error_code rec;
        if (fs::remove(p, rec)) ++removed;  // a link goes itself, never its target
    }
    return removed;
}

int removeDeadPartialsUnder(const fs::path& root, std::stop_token stop) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
        std::error_code sec;
        if (!Uuid::parse(it->path().filename().string()) || !it->is_directory(sec) || it->is_symlink(sec)) continue;
        removed += removeDeadPartials(it->path());
    }
    return removed;
}

std::optional<fs::path> source(const fs::path& folder, const std::string& base, const Tools& tools) {
    const fs::path caf = folder / (base + ".caf");
    const fs::path m4a = folder / (base + ".m4a");
    if (present(caf)) {
        // A ".caf" with no measurable sound must not cost the only copy that has some.
        if (present(m4a) && !(tools.duration(caf) > 0)) return m4a;
        removeQuietly(m4a);
        return caf;
    }
    if (present(m4a)) return m4a;
    return std::nullopt;
}

std::optional<Outcome> recoverFolder(const fs::path& folder, const Tools& tools, std::stop_token stop) {
    // A linked folder may lead out of the library or into another take: never recovered through.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
    if (beingWritten(folder)) return std::nullopt;
    removeDeadPartials(folder);
    if (auto empty = onlyEmptyTracks(folder, tools)) {
        // Offered at every start otherwise, and there is nothing in it to keep.
        for (const fs::path& p : *empty) removeQuietly(p);
        removeQuietly(folder);  // only when nothing else appeared meanwhile
        return std::nullopt;
    }

    Outcome out;
    out.meeting = present(folder / "me.caf") || present(folder / "me.m4a");
    fs::path audio;
    if (out.meeting) {
        auto me = source(folder, "me", tools);
        if (!me) return std::nullopt;
        auto others = source(folder, "others", tools);
        bool mixed = false;
        const fs::path mixFile = folder / "audio.m4a";
        if (others) {
            removeQuietly(mixFile);
            try {
                tools.mix(*me, *others, 0, mixFile, stop);
                mixed = true;
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                mixed = false;  // not reported: the "Me" track stands in
            }
        }
        throwIfCancelled(stop);
        if (isCaf(*me)) *me = tools.compress(*me, stop);
        if (others) {
            throwIfCancelled(stop);
            if (isCaf(*others)) *others = tools.compress(*others, stop);
        }
        const double meLength = tools.duration(*me);
        const double othersLength = others ? tools.duration(*others) : 0;
        // As the recorder does: a track is named only when it holds a take of its own, since
        // transcribing a track without sound fails for good.
        if (meLength > kShortestTake && othersLength > kShortestTake)
            out.trackFiles = {me->filename().string(), others->filename().string()};
        audio = mixed ? mixFile : *me;
        // Without a mix, a silent "Me" track would skip the meeting at every start.
        if (!mixed && others && meLength <= kShortestTake && othersLength > meLength) audio = *others;
    } else {
        auto rec = source(folder, "recording", tools);
        if (!rec) return std::nullopt;
        if (isCaf(*rec)) *rec = tools.compress(*rec, stop);
        audio = *rec;
    }
    throwIfCancelled(stop);
    out.audioFile = audio.filename().string();
    out.duration = tools.duration(audio);
    return out;
}

}  // namespace quillora::Recovery
