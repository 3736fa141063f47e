/*
 * Scans model roots and keeps one complete set of recognition files per language. For each
 * directory under a root, find() calls model(), which lists the entries once and has pick() choose
 * the language model and dictionary by a rank function. A folder missing a piece yields nothing,
 * and nothing is cached, so each call reads the disk again.
 */
#include "platform/speech_models.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/locales.h"

namespace fs = std::filesystem;

namespace quillora::speech::SpeechModels {
namespace {

std::string lowerAscii(std::string s) {
    // File name extensions only, never user text.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A failed increment ends the loop, and the entries read before it are kept.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());  // a stable choice when several files would do
    return out;
}

// The best file of the folder by rank (lower is better); none when no file ranks.
template <class Rank>
std::optional<fs::path> pick(const std::vector<fs::path>& files, Rank rank) {
    std::optional<fs::path> best;
    int bestRank = 1 << 30;
    for (const auto& f : files) {
        int r = rank(lowerAscii(f.filename().string()));
        // The strict comparison keeps the first of equals: of "a.dic" and "b.dic", both rank 2,
        // the sorted order gives "a.dic". The disk is asked last, so a directory with a fitting
        // name cannot displace a real file.
        if (r >= 0 && r < bestRank && isFile(f)) best = f, bestRank = r;
    }
    return best;
}

std::optional<SpeechModel> model(const fs::path& folder) {
    const std::string name = lowerAscii(folder.filename().string());
    auto files = entries(folder);
    SpeechModel m;
    m.folder = folder;
    m.localeID = Locales::normalize(folder.filename().string());
    if (isFile(folder / "mdef")) {
        m.acousticModel = folder;
    } else {
        // Without "mdef" in the folder itself, the first entry in sorted order that holds one is
        // taken.
        for (const auto& f : files)
            if (isFile(f / "mdef")) {
                m.acousticModel = f;
                break;
            }
    }
    // Debian ships a phone-loop model next to the word model; it is not for dictation.
    auto lm = pick(files, [&](const std::string& f) {
        if (f.find("phone") != std::string::npos) return -1;
        // Both sides are lower case here: in folder "en-US", "en-US.lm.bin" ranks 0,
        // "other.lm.bin" 1 and "en-US.lm" 2.
        if (f == name + ".lm.bin") return 0;
        if (endsWith(f, ".lm.bin")) return 1;
        if (endsWith(f, ".lm") || endsWith(f, ".lm.dmp") || endsWith(f, ".dmp")) return 2;
        return -1;
    });
    auto dict = pick(files, [&](const std::string& f) {
        if (endsWith(f, ".dict")) return f.find(name) != std::string::npos ? 0 : 1;
        if (endsWith(f, ".dic")) return 2;
        return -1;
    });
    if (m.acousticModel.empty() || !lm || !dict || m.localeID.empty()) return std::nullopt;
    m.languageModel = *lm;
    m.dictionary = *dict;
    return m;
}

}  // namespace

std::vector<fs::path> defaultRoots() {
    std::vector<fs::path> roots{"/usr/share/pocketsphinx/model"};
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty variable counts as unset, otherwise the path would become relative to the working
    // directory.
    if (xdg && *xdg)
        roots.push_back(fs::path(xdg) / "Quillora" / "SpeechModels");
    else if (home && *home)
        roots.push_back(fs::path(home) / ".local" / "share" / "Quillora" / "SpeechModels");
    return roots;
}

std::map<std::string, SpeechModel> find(const std::vector<fs::path>& roots) {
    std::map<std::string, SpeechModel> out;
    for (const auto& root : roots) {
        for (const auto& folder : entries(root)) {
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) continue;
            // Assignment replaces an earlier entry whole, so files of two folders are never mixed.
            if (auto m = model(folder)) out[m->localeID] = *m;
        }
    }
    return out;
}

}  // namespace quillora::speech::SpeechModels
