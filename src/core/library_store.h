#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

    struct Contents {
        std::vector<Transcript> transcripts;            // as loadAll()
        std::vector<std::filesystem::path> unfinished;  // as unfinishedFolders()
    };
    class Read;

    // Every readable transcript and the folders of cut-off recordings, in one pass over the
    // folders: the parse already opens, or fails to open, each one's transcript. `parsing` and
    // `threads` as for loadAll.
    Contents loadContents(const std::function<void()>& parsing = {}, std::size_t threads = 0) const;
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

// One read of a library's contents shared by any number of threads, each taking the next folder
// left: a thread that comes late (one that had other work first) shortens the read instead of
// waiting for it. The root is listed once, by the first thread to need the list.
class LibraryStore::Read {
public:
    explicit Read(const LibraryStore& store) : root_(store.root()) {}
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    // Lists the root unless done; the number of entries to read.
    std::size_t list();
    // Reads folders until none is left to take (others may still be reading theirs). Never throws.
    void work();
    // Waits until every folder has been read; the contents, ordered as loadContents gives them.
    // Once only.
    Contents finish();

private:
    std::filesystem::path root_;
    std::once_flag listed_;
    std::vector<std::string> names_;
    std::vector<std::optional<Transcript>> loaded_;
    std::vector<char> unfinished_;  // per entry; not std::vector<bool>, threads write neighbours
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
    // The thread that reads the last folder says so; only a thread in finish() waits for it.
    // Not a wait on done_: the standard library's wait on an 8-byte atomic here lost that
    // wake-up now and then, and the start hung.
    std::mutex doneLock_;
    std::condition_variable doneChanged_;
    bool allDone_ = false;
};

}  // namespace quillora
