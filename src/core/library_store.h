#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/transcript.h"

namespace quillora {

// The library on disk: one folder per transcript (named by its upper-case id text) holding
// "transcript.json" and its audio files. Keeps nothing but the root.
class LibraryStore {
public:
    // Creates the root (and parents); a failure to do so is ignored.
    explicit LibraryStore(std::filesystem::path root);

    // $QUILLORA_LIBRARY, else $XDG_DATA_HOME/Quillora/Library, else ~/.local/share/Quillora/Library.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const { return root_; }

    // Every readable transcript, newest `created` first (stable). Never fails. `parsing`, when
    // given, is called once the threads that parse have been made; `threads`, when not 0, caps
    // them (else one per core).
    std::vector<Transcript> loadAll(const std::function<void()>& parsing = {}, std::size_t threads = 0) const;
    // Folders of cut-off recordings, in listing order. Never fails.
    std::vector<std::filesystem::path> unfinishedFolders() const;
    // Writes folder/"transcript.json" atomically. Throws Error on failure; the old file stays whole.
    void save(const Transcript& transcript) const;
    // Removes the transcript's folder; nothing when absent. Throws Error on failure.
    void deleteTranscript(const Uuid& id) const;
    // The playable audio file, when `audioFile` names an existing file in the folder.
    std::optional<std::filesystem::path> audioURL(const Transcript& transcript) const;
    // folder/name for a plain file name (no "/", not "." or "..", not empty) naming a regular file.
    std::optional<std::filesystem::path> fileInFolder(const Uuid& id, std::string_view name) const;

    std::filesystem::path folder(const Uuid& id) const { return root_ / id.text(); }

    static bool isPlainFileName(std::string_view name);

private:
    std::filesystem::path root_;
};

}  // namespace quillora
