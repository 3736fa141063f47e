#include "engine/recovery.h"

#include <system_error>

#include "platform/task.h"

namespace quillora::Recovery {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool isCaf(const fs::path& p) { return p.extension() == ".caf"; }

}  // namespace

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
        out.trackFiles.push_back(me->filename().string());
        if (others) {
            throwIfCancelled(stop);
            if (isCaf(*others)) *others = tools.compress(*others, stop);
            out.trackFiles.push_back(others->filename().string());
        }
        audio = mixed ? mixFile : *me;
        if (!mixed && others) {
            // Without a mix, a silent "Me" track would skip the meeting at every start.
            const double meLength = tools.duration(*me);
            if (meLength <= kShortestTake && tools.duration(*others) > meLength) audio = *others;
        }
        if (out.trackFiles.size() != 2) out.trackFiles.clear();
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
