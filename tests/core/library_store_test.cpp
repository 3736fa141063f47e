/*
 * Drives LibraryStore against real folders: apart from the default-root test, which works with
 * environment variables alone, the tests fill a throwaway TempDir through save() or by hand with
 * writeFile(), then compare what the store reports with what was put there. Expected order is
 * taken from a directory listing of the same folder, because the file system decides it. Where a
 * read must leave the disk alone, snapshot() is taken before and after. The last two tests share
 * MixedLibrary and use a read on one thread as the reference for the reads on several.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "core/library_store.h"
#include "core/transcript_json.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

// A unique folder per test, removed afterwards (permissions restored first).
class TempDir {
public:
    // mkdtemp() overwrites the six X characters in place and creates the folder, so the pattern
    // has to be a writable string and not a literal. It returns a pointer into that string, and
    // path_ takes its own copy before the string goes away.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quillora-store-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The file system calls below report through this code instead of throwing, since an
        // exception leaving a destructor would end the whole test run.
        std::error_code ec;
        // A folder is entered when the iterator moves on, not when it is reached, so adding owner
        // rights to it in the loop body lets the walk go into folders a test had locked. Links are
        // passed over because permissions() follows them and would act on their target, which may
        // be missing.
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Makes the missing parent folders, so a test can name a file in a folder that does not exist yet.
// An existing file is replaced. The stream is a temporary that closes at the end of its statement,
// so the bytes are in the file when the function returns, and binary mode with a sized string lets
// NUL bytes through.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string instead of an error, so a missing file shows
// up as a failed comparison with the expected text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The id is not set here: the tests rely on a default Transcript having an id of its own, as they
// save several of these side by side. A larger `created` means newer, which is what the expected
// orders are built on.
Transcript make(const char* title, double created) {
    Transcript t;
    t.title = title;
    t.created = Date{created};
    t.segments = {Segment{Uuid::generate(), 0, 1.5, "hello / world", Speaker::me}};
    return t;
}

// Every entry below `root` with its kind, size, mode and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // lstat() describes a link itself, not what it points to, so dangling links and loops get
        // an entry too and replacing a link with a file would be noticed.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::ostringstream s;
        // The modification time goes down to nanoseconds, so rewriting a file with the same bytes
        // still changes its entry. The access time is left out, because merely reading a file may
        // change it.
        s << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
        out[it->path().string()] = s.str();
    }
    return out;
}

// Keeps the given order, so one comparison checks both which transcripts were loaded and how they
// were sorted.
std::vector<std::string> titles(const std::vector<Transcript>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.title);
    return out;
}

std::string lower(std::string s) {
    // tolower() is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the step through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(LibraryStore, CreatesRootAndRoundTripsSaves) {
    TempDir dir;
    // None of the three nested folders exists yet, so the constructor has to create the parents as
    // well as the root.
    LibraryStore store(dir.path() / "a" / "b" / "Library");
    EXPECT_TRUE(fs::is_directory(store.root()));
    EXPECT_TRUE(store.loadAll().empty());

    Transcript t = make("First", 100);
    store.save(t);
    // The id stays the same, so the second save must replace the first file instead of adding a
    // transcript. The new segment has no speaker, which checks that an absent value survives the
    // round trip too.
    t.title = "Second version";
    t.segments.push_back(Segment{Uuid::generate(), 2, 3, "more", std::nullopt});
    store.save(t);

    auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], t);
    // Only the one file: no temporary left behind.
    std::vector<std::string> names;
    // directory_iterator leaves out just "." and "..", so a temporary file with a hidden name
    // would be caught here as well.
    for (const auto& e : fs::directory_iterator(store.folder(t.id))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"transcript.json"});
    // Ties the file format to TranscriptJson: the bytes on disk are exactly what write() returns,
    // with nothing added around them.
    EXPECT_EQ(readFile(store.folder(t.id) / "transcript.json"), TranscriptJson::write(t));
}

TEST(LibraryStore, LoadAllOrdersNewestFirstAndStable) {
    TempDir dir;
    LibraryStore store(dir.path());
    const Transcript old = make("old", 1), newest = make("newest", 300), tieA = make("tieA", 50),
                     tieB = make("tieB", 50), tieC = make("tieC", 50);
    // Saved in an order that is neither newest first nor oldest first, so a store that simply kept
    // the order of saving would not pass.
    for (const auto* t : {&old, &tieA, &newest, &tieB, &tieC}) store.save(*t);

    // Equal dates keep the order of the folder listing.
    std::vector<std::string> listed;
    // Ids are generated, so the order in which the three tied folders are listed differs from run
    // to run and has to be read from the disk. The expected result is then "newest" (300), the
    // ties (50) as listed, and "old" (1).
    for (const auto& e : fs::directory_iterator(dir.path())) {
        for (const auto* t : {&tieA, &tieB, &tieC})
            if (e.path().filename() == t->id.text()) listed.push_back(t->title);
    }
    auto got = titles(store.loadAll());
    std::vector<std::string> expected = {"newest"};
    expected.insert(expected.end(), listed.begin(), listed.end());
    expected.push_back("old");
    EXPECT_EQ(got, expected);
}

TEST(LibraryStore, ParallelLoadKeepsTheSequentialOrder) {
    TempDir dir;
    LibraryStore store(dir.path());
    // Enough folders to be read on several threads, with many equal dates.
    std::map<std::string, Transcript> byID;
    for (int i = 0; i < 120; ++i) {
        // Dates run from 0 to 6, so 120 transcripts share seven dates: 18 of them have date 0 and
        // 17 have each other date. With that many ties, results merged in the order the threads
        // finish would show up as a wrong sequence.
        Transcript t = make(("t" + std::to_string(i)).c_str(), static_cast<double>(i % 7));
        store.save(t);
        // The key is the text of the id, which is also the folder's name, so the listing below can
        // be turned back into transcripts.
        byID[t.id.text()] = t;
    }
    // One unreadable transcript among the good ones: it must drop out without moving its
    // neighbours. It has no entry in byID, so the expected list leaves it out as well.
    writeFile(dir.path() / Uuid::generate().text() / "transcript.json", "{broken");

    std::vector<Transcript> expected;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        auto it = byID.find(e.path().filename().string());
        if (it != byID.end()) expected.push_back(it->second);
    }
    // The sort has to be stable. std::sort may reorder equal dates, and the expected list would
    // then no longer follow the listing.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Transcript& a, const Transcript& b) { return a.created > b.created; });
    EXPECT_EQ(store.loadAll(), expected);
}

TEST(LibraryStore, LoadAllSkipsBadFoldersAndChangesNothing) {
    TempDir dir;
    const fs::path root = dir.path();
    LibraryStore store(root);
    const Transcript good = make("good", 10);
    store.save(good);

    // Folder named by the lower-case id text.
    Transcript lowerCase = make("lower", 11);
    // The JSON is valid and the id is the same but for letter case, yet this transcript is missing
    // from the expected titles: a folder name has to match the id's text exactly.
    writeFile(root / lower(lowerCase.id.text()) / "transcript.json", TranscriptJson::write(lowerCase));
    // A transcript copied into another UUID's folder.
    writeFile(root / Uuid::generate().text() / "transcript.json", TranscriptJson::write(make("copied", 12)));
    // Hidden folder, otherwise fine.
    Transcript hidden = make("hidden", 13);
    writeFile(root / ("." + hidden.id.text()) / "transcript.json", TranscriptJson::write(hidden));
    // Truncated, binary and empty files.
    Transcript cut = make("cut", 14);
    const std::string cutText = TranscriptJson::write(cut);
    // Cutting the text in half leaves JSON that starts correctly and ends too soon, as a write
    // that was interrupted would.
    writeFile(root / cut.id.text() / "transcript.json", cutText.substr(0, cutText.size() / 2));
    // The length 5 is given because the first byte is NUL: built from the bare literal, the string
    // would end there and be empty, which is the case on the next line.
    writeFile(root / Uuid::generate().text() / "transcript.json", std::string("\0\x01\xff{[", 5));
    writeFile(root / Uuid::generate().text() / "transcript.json", "");
    // "transcript.json" that is a folder, a FIFO (must not block) or a dangling link.
    fs::create_directories(root / Uuid::generate().text() / "transcript.json");
    const fs::path fifoFolder = root / Uuid::generate().text();
    fs::create_directories(fifoFolder);
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
    // here, so a store that opened the path without care would hang the test instead of failing
    // it.
    ASSERT_EQ(::mkfifo((fifoFolder / "transcript.json").c_str(), 0644), 0);
    const fs::path danglingFolder = root / Uuid::generate().text();
    fs::create_directories(danglingFolder);
    fs::create_symlink(root / "nowhere", danglingFolder / "transcript.json");
    // A file where a folder is expected, a link loop, a dangling folder link.
    writeFile(root / Uuid::generate().text(), TranscriptJson::write(make("file", 15)));
    // A link that points to itself: following it gives an error, not an end, and that error must
    // not stop the listing.
    fs::create_symlink(root / "loop", root / "loop");
    fs::create_symlink(root / "gone", root / Uuid::generate().text());
    // A member with an out-of-range number still loads, with its default.
    Transcript huge = make("huge duration", 16);
    std::string hugeText = TranscriptJson::write(huge);
    // The searched text is 15 characters long: 10 for the quoted name, 2 for the colon and space,
    // 3 for "0.0". It is found because make() leaves the duration at its default of zero. 1e400 is
    // beyond the largest double, about 1.8e308.
    hugeText.replace(hugeText.find("\"duration\": 0.0"), 15, "\"duration\": 1e400");
    writeFile(root / huge.id.text() / "transcript.json", hugeText);

    // Taken after all the entries are in place, so any difference after the two reads comes from
    // the store, for example a bad file removed or a folder renamed.
    const auto before = snapshot(root);
    auto loaded = store.loadAll();
    auto unfinished = store.unfinishedFolders();
    EXPECT_EQ(snapshot(root), before);

    // Dates 16 and 10, newest first. Everything else written above has to be absent.
    EXPECT_EQ(titles(loaded), (std::vector<std::string>{"huge duration", "good"}));
    EXPECT_EQ(loaded[1], good);
    EXPECT_EQ(loaded[0].duration, 0);
    // Folders with a broken transcript are not offered as unfinished: none of them holds a
    // recording.
    EXPECT_TRUE(unfinished.empty());
}

TEST(LibraryStore, ATranscriptWithAByteOrderMarkLoads) {
    TempDir dir;
    LibraryStore store(dir.path());
    const Transcript t = make("edited by hand", 10);
    // The three bytes are the UTF-8 byte order mark, which some editors put before the text. The
    // transcript is written by hand because save() would not add them, and writeFile() creates its
    // folder.
    writeFile(store.folder(t.id) / "transcript.json", "\xEF\xBB\xBF" + TranscriptJson::write(t));
    const auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], t);
}

// The highest resident memory of the process so far, in KiB on Linux. It does not go down when
// memory is freed, so the difference between two calls shows how far the work in between pushed
// the peak.
long peakMemoryKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(LibraryStore, FilesTooLargeForATranscriptAreSkippedUnread) {
    TempDir dir;
    LibraryStore store(dir.path());
    const Transcript good = make("good", 10);
    store.save(good);
    // Sparse files: a transcript followed by a hole, just over the limit and far over it.
    for (std::uintmax_t size : {(std::uintmax_t{256} << 20) + 1, std::uintmax_t{3} << 29}) {
        // The sizes are 256 MiB plus one byte (268,435,457) and 1.5 GiB (1,610,612,736), so the
        // first one fails if the limit is off by a single byte. The date is newer than that of
        // "good", so a file loaded by mistake would come first.
        const Transcript big = make("big", 11);
        const fs::path file = store.folder(big.id) / "transcript.json";
        writeFile(file, TranscriptJson::write(big));
        // Growing the file this way leaves a hole that reads as zeros and takes up next to no disk
        // space on file systems with sparse files.
        fs::resize_file(file, size);
    }
    // Measured after the files are written, so building them does not count towards the
    // difference.
    const long before = peakMemoryKiB();
    EXPECT_EQ(titles(store.loadAll()), std::vector<std::string>{"good"});
    // The margin is 64 MiB, a quarter of the smaller file: reading even that one whole into memory
    // would exceed it, while ordinary allocations stay well below.
    EXPECT_LT(peakMemoryKiB() - before, 64 * 1024) << "KiB more at the peak: the large files were read";
}

TEST(LibraryStore, SymlinkedFolderLoadsAndDeleteRemovesOnlyTheLink) {
    TempDir dir;
    LibraryStore store(dir.path() / "Library");
    LibraryStore elsewhere(dir.path() / "Elsewhere");
    const Transcript t = make("linked", 5);
    elsewhere.save(t);
    writeFile(elsewhere.folder(t.id) / "audio.m4a", "sound");
    // The link carries the id as its name, so it passes the same name check as a real folder.
    fs::create_directory_symlink(elsewhere.folder(t.id), store.folder(t.id));

    auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], t);

    store.deleteTranscript(t.id);
    // symlink_status() looks at the link itself. A plain exists() follows it and would also say
    // false for a link left behind with its target deleted, which is the mistake to be caught
    // here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.folder(t.id))));
    EXPECT_EQ(readFile(elsewhere.folder(t.id) / "audio.m4a"), "sound");
    EXPECT_EQ(elsewhere.loadAll().size(), 1u);
}

TEST(LibraryStore, DeleteRemovesFolderAndIgnoresMissing) {
    TempDir dir;
    LibraryStore store(dir.path());
    const Transcript t = make("gone", 5), kept = make("kept", 6);
    store.save(t);
    store.save(kept);
    writeFile(store.folder(t.id) / "audio.m4a", "x");
    // A subfolder beside the files means that removing the files and then the folder is not
    // enough: the deletion has to be recursive.
    fs::create_directories(store.folder(t.id) / "nested");

    store.deleteTranscript(t.id);
    EXPECT_FALSE(fs::exists(store.folder(t.id)));
    // Deleting is repeatable: neither an id that has just been removed nor one that was never
    // saved is an error, and the other transcript stays.
    EXPECT_NO_THROW(store.deleteTranscript(t.id));
    EXPECT_NO_THROW(store.deleteTranscript(Uuid::generate()));
    EXPECT_EQ(titles(store.loadAll()), std::vector<std::string>{"kept"});
}

TEST(LibraryStore, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    LibraryStore store(dir.path());
    Transcript t = make("original", 5);
    store.save(t);
    const fs::path file = store.folder(t.id) / "transcript.json";
    const std::string original = readFile(file);

    // A number JSON cannot carry fails before the disk is touched.
    Transcript bad = t;
    // JSON has no notation for infinity, so the text cannot be produced at all. The old bytes must
    // still be there afterwards.
    bad.duration = std::numeric_limits<double>::infinity();
    EXPECT_THROW(store.save(bad), NonFiniteNumberError);
    EXPECT_EQ(readFile(file), original);

    // A file where the transcript's folder should be.
    Transcript blocked = make("blocked", 6);
    // The path of the folder is taken by a file, so the folder cannot be created and save() has to
    // report that instead of returning quietly.
    writeFile(store.folder(blocked.id), "not a folder");
    EXPECT_THROW(store.save(blocked), Error);

    // A folder that cannot be written (root may write anyway).
    fs::permissions(store.folder(t.id), fs::perms::owner_read | fs::perms::owner_exec);
    // Asks the system instead of assuming, since root passes the check whatever the mode says and
    // the save then succeeds.
    const bool writable = ::access(store.folder(t.id).c_str(), W_OK) == 0;
    t.title = "changed";
    if (writable) {
        EXPECT_NO_THROW(store.save(t));
    } else {
        // Overwriting the existing file in place needs write permission on the file alone and
        // would work here. The expected error therefore holds save() to creating a new entry in
        // the folder, which keeps the old file whole until the new one is ready.
        EXPECT_THROW(store.save(t), Error);
        EXPECT_EQ(readFile(file), original);
    }
    fs::permissions(store.folder(t.id), fs::perms::owner_all);
    // Holds for both branches: neither the failed saves nor a successful one may leave a second
    // file behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store.folder(t.id))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"transcript.json"});
}

TEST(LibraryStore, UnreadableFilesAndRoot) {
    TempDir dir;
    LibraryStore store(dir.path() / "Library");
    const Transcript t = make("private", 5);
    store.save(t);
    const fs::path file = store.folder(t.id) / "transcript.json";
    fs::permissions(file, fs::perms::none);
    const bool readable = ::access(file.c_str(), R_OK) == 0;  // true when run as root
    // An unreadable transcript is skipped and does not make the whole load throw.
    EXPECT_EQ(store.loadAll().size(), readable ? 1u : 0u);
    // The store may not help itself by changing the mode: the file has to be as closed after the
    // load as before.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::none);

    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(store.root(), fs::perms::none);
    // Listing needs read permission on the root and reaching the files needs execute permission,
    // so both are asked for. Without them the load gives an empty list, not an exception.
    const bool listable = ::access(store.root().c_str(), R_OK | X_OK) == 0;
    EXPECT_EQ(store.loadAll().size(), listable ? 1u : 0u);
    fs::permissions(store.root(), fs::perms::owner_all);

    // A root that is a file lists nothing.
    writeFile(dir.path() / "file", "x");
    // Here the constructor meets a file where it would create a folder. It has to accept that, as
    // must both reads after it.
    LibraryStore onFile(dir.path() / "file");
    EXPECT_TRUE(onFile.loadAll().empty());
    EXPECT_TRUE(onFile.unfinishedFolders().empty());
}

TEST(LibraryStore, UnfinishedFolders) {
    TempDir dir;
    LibraryStore store(dir.path());
    // A folder with its name, the files put into it, and whether it must be offered as unfinished.
    struct Case {
        std::string name;
        std::vector<std::string> files;
        bool unfinished;
    };
    const std::string upper = Uuid::generate().text();
    // A folder counts when its name is an upper-case UUID, it holds a "recording" or "me" file
    // ending in .caf or .m4a, and it has no "transcript.json". "others" or "audio" alone is not
    // enough. The last row keeps 35 of the 36 characters of a valid UUID and ends in G, which is
    // no hexadecimal digit.
    const std::vector<Case> cases = {
        {Uuid::generate().text(), {"me.m4a"}, true},
        {Uuid::generate().text(), {"recording.caf", "others.caf"}, true},
        {Uuid::generate().text(), {"recording.m4a"}, true},
        {Uuid::generate().text(), {"me.caf", "others.caf"}, true},
        {Uuid::generate().text(), {"others.caf"}, false},
        {Uuid::generate().text(), {"others.m4a", "audio.m4a"}, false},
        {Uuid::generate().text(), {}, false},
        {Uuid::generate().text(), {"recording.caf", "transcript.json"}, false},
        {lower(Uuid::generate().text()), {"me.caf"}, false},
        {"not-a-uuid", {"recording.caf"}, false},
        {"." + Uuid::generate().text(), {"recording.caf"}, false},
        {upper.substr(0, 35) + "G", {"recording.caf"}, false},
    };
    for (const auto& c : cases) {
        // Made separately from the files, because the row with no files would otherwise have no
        // folder at all.
        fs::create_directories(dir.path() / c.name);
        for (const auto& f : c.files) writeFile(dir.path() / c.name / f, "x");
    }
    writeFile(dir.path() / Uuid::generate().text(), "a file named like a folder");

    const auto before = snapshot(dir.path());
    auto found = store.unfinishedFolders();
    EXPECT_EQ(snapshot(dir.path()), before);
    for (const auto& c : cases) {
        bool listed = std::find(found.begin(), found.end(), dir.path() / c.name) != found.end();
        EXPECT_EQ(listed, c.unfinished) << c.name;
    }
    // The loop checks the folders named in the table. The count also rules out extra results, such
    // as the plain file named like a folder. Four rows are marked true.
    EXPECT_EQ(found.size(), 4u);
    // A folder with "transcript.json" and a recording is a transcript, not unfinished.
    Transcript t = make("done", 1);
    store.save(t);
    writeFile(store.folder(t.id) / "recording.caf", "x");
    EXPECT_EQ(store.loadAll().size(), 1u);
    EXPECT_EQ(store.unfinishedFolders().size(), 4u);
}

TEST(LibraryStore, AudioLocation) {
    TempDir dir;
    LibraryStore store(dir.path() / "Library");
    Transcript t = make("audio", 1);
    store.save(t);
    writeFile(store.folder(t.id) / "audio.m4a", "x");
    writeFile(dir.path() / "outside.m4a", "x");
    fs::create_directories(store.folder(t.id) / "sub");
    writeFile(store.folder(t.id) / "sub" / "a.m4a", "x");
    fs::create_symlink(dir.path() / "outside.m4a", store.folder(t.id) / "link.m4a");

    // Before an audio file is named there is nothing to look for, so the result is empty, although
    // "audio.m4a" already lies in the folder.
    EXPECT_FALSE(store.audioURL(t));
    struct Case {
        std::string name;
        bool found;
    };
    // A name is accepted when it is that of a regular file directly in the transcript's folder.
    // Paths, even into a subfolder that exists, and links are refused, which keeps the result
    // inside the folder. In the last row the length 11 counts the NUL and the "x" after it:
    // without it the string would stop at "audio.m4a" and be found.
    const Case cases[] = {
        {"audio.m4a", true},
        {"missing.m4a", false},
        {"", false},
        {".", false},
        {"..", false},
        {"sub", false},
        {"sub/a.m4a", false},
        {"../../outside.m4a", false},
        {(dir.path() / "outside.m4a").string(), false},
        {"link.m4a", false},
        {std::string("audio.m4a\0x", 11), false},
    };
    for (const auto& c : cases) {
        t.audioFile = c.name;
        auto url = store.audioURL(t);
        EXPECT_EQ(url.has_value(), c.found) << c.name;
        if (url) {
            EXPECT_EQ(*url, store.folder(t.id) / c.name);
        }
        // fileInFolder() is given the name directly and must judge it the same way as audioURL(),
        // which takes it from the transcript.
        EXPECT_EQ(store.fileInFolder(t.id, c.name).has_value(), c.found) << c.name;
    }
    t.audioFile = "audio.m4a";
    // The same transcript had a location a moment ago, so the file's presence has to be checked on
    // each call and not remembered.
    fs::remove(store.folder(t.id) / "audio.m4a");
    EXPECT_FALSE(store.audioURL(t));
}

TEST(LibraryStore, DefaultRoot) {
    struct Case {
        const char* library;
        const char* xdg;
        const char* home;
        fs::path expected;
    };
    // QUILLORA_LIBRARY wins and is used as it stands. Next comes XDG_DATA_HOME with
    // "Quillora/Library" added, but only when it is absolute: "relative" is passed over. Last
    // comes ".local/share" under HOME. The second and third rows show that an empty
    // QUILLORA_LIBRARY counts as unset.
    const Case cases[] = {
        {"/tmp/lib", "/data", "/home/u", "/tmp/lib"},
        {"", "/data", "/home/u", "/data/Quillora/Library"},
        {nullptr, "/data", "/home/u", "/data/Quillora/Library"},
        {nullptr, "relative", "/home/u", "/home/u/.local/share/Quillora/Library"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/Quillora/Library"},
    };
    // A null value removes the variable, which differs from setting it to an empty string: the
    // table needs both.
    auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    // All three variables are set or removed for each row, so nothing from the row before can
    // decide the result.
    for (const auto& c : cases) {
        set("QUILLORA_LIBRARY", c.library);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(LibraryStore::defaultRoot(), c.expected) << (c.library ? c.library : "-") << (c.xdg ? c.xdg : "-");
    }
}

namespace {

// A library with transcripts (many sharing a date) among every kind of folder the read must
// judge: cut-off takes, plain and through links, and folders that only look like them.
struct MixedLibrary {
    // Has to stay before `store`: members are initialised in the order they are declared, and the
    // store's path is built from this folder. Destruction runs the other way, so the folder
    // outlives the store.
    TempDir dir;
    LibraryStore store{dir.path() / "Library"};
    std::vector<fs::path> cutOff;  // what must be offered for recovery, in any order

    MixedLibrary() {
        const fs::path root = store.root();
        // Dates run from 0 to 4, so eight transcripts share each one and the order among them
        // depends on the listing.
        for (int i = 0; i < 40; ++i) store.save(make(("t" + std::to_string(i)).c_str(), static_cast<double>(i % 5)));
        // Creates a folder with a valid name and the given files, and returns its path so that the
        // caller can record it as a cut-off take or add to it.
        auto take = [&](const std::vector<std::string>& files) {
            const fs::path folder = root / Uuid::generate().text();
            fs::create_directories(folder);
            for (const auto& f : files) writeFile(folder / f, "x");
            return folder;
        };
        cutOff.push_back(take({"recording.caf"}));
        cutOff.push_back(take({"me.m4a", "others.m4a"}));
        // The ".tmp" file is not a transcript, so this take is still offered.
        cutOff.push_back(take({"recording.m4a", "transcript.json.tmp"}));
        // The take's folder is a link to one elsewhere.
        const fs::path away = dir.path() / "away";
        // Placed beside the library's root, not in it, so that the folder is reached through the
        // link alone.
        writeFile(away / "me.caf", "x");
        // The path is recorded first and then used as the place of the link: what must be reported
        // is the name in the library, not the folder it leads to.
        cutOff.push_back(root / Uuid::generate().text());
        fs::create_directory_symlink(away, cutOff.back());
        // Its recording is a link (even to nothing): a take all the same.
        cutOff.push_back(take({}));
        fs::create_symlink(dir.path() / "nowhere", cutOff.back() / "recording.caf");

        take({});                          // empty
        take({"others.caf"});              // no recording of its own
        take({"recording.caf", "transcript.json"});  // a broken transcript is still a transcript
        // The name alone decides: a "transcript.json" that leads nowhere still keeps the folder
        // from being offered as cut off. A check that follows the link would find nothing and
        // offer it.
        const fs::path dangling = take({"recording.caf"});  // transcript linked to nothing
        fs::create_symlink(dir.path() / "nowhere", dangling / "transcript.json");
        // The same rule for a "transcript.json" that is a folder: it cannot be loaded, but it is
        // there, so this is not a cut-off take.
        fs::create_directories(take({"me.caf"}) / "transcript.json" / "inside");  // a folder named so
        // Holds a recording, so just the lower-case name keeps it out. The next line does the same
        // with a leading dot.
        writeFile(root / lower(Uuid::generate().text()) / "recording.caf", "x");
        writeFile(root / ("." + Uuid::generate().text()) / "recording.caf", "x");
        writeFile(root / Uuid::generate().text(), "a file named like a folder");
        fs::create_symlink(dir.path() / "gone", root / Uuid::generate().text());
    }
};

// Takes its own copy to sort, so the caller's list keeps its order for later comparisons.
std::vector<fs::path> sorted(std::vector<fs::path> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

// The one pass finds what the separate reads find: the same transcripts in the same order, the
// same cut-off takes in listing order, on one thread or many.
TEST(LibraryStore, ContentsInOnePassMatchTheSeparateReads) {
    MixedLibrary library;
    // The reference for all comparisons below, read with one thread.
    const auto transcripts = library.store.loadAll(nullptr, 1);
    const auto unfinished = library.store.unfinishedFolders();
    ASSERT_EQ(transcripts.size(), 40u);
    // The takes come back in listing order while cutOff is in order of creation, so both are
    // sorted before comparing. These are ASSERTs because a wrong reference would make the
    // comparisons below meaningless.
    ASSERT_EQ(sorted(unfinished), sorted(library.cutOff));
    for (std::size_t threads : {1u, 2u, 0u}) {
        const auto before = snapshot(library.store.root());
        const auto contents = library.store.loadContents(nullptr, threads);
        EXPECT_EQ(snapshot(library.store.root()), before);
        EXPECT_EQ(contents.transcripts, transcripts) << threads << " threads";
        // Compared unsorted, unlike above: the single pass has to keep the listing order for takes
        // too, however many threads share it.
        EXPECT_EQ(contents.unfinished, unfinished) << threads << " threads";
    }
}

// However the threads that share a read come and go, the contents are those of a read on one
// thread; a thread that only waits in finish() is woken by the one that reads the last folder.
TEST(LibraryStore, ASharedReadGivesTheSameContentsWhoeverReads) {
    MixedLibrary library;
    const auto expected = library.store.loadContents(nullptr, 1);
    // Who reads the folders: this thread together with the others, after they have ended, not at
    // all, alone, or before they start.
    enum class Finisher { readsWithOthers, readsAfterOthersEnded, onlyWaits, readsAlone, readsBeforeOthers };
    for (const Finisher finisher : {Finisher::readsWithOthers, Finisher::readsAfterOthersEnded, Finisher::onlyWaits,
                                    Finisher::readsAlone, Finisher::readsBeforeOthers}) {
        // How the threads interleave changes from run to run, so each arrangement is repeated to
        // give a rare order a chance to appear.
        for (int round = 0; round < 20; ++round) {
            // Declared before the threads because they hold a reference to it: locals are
            // destroyed in reverse order, so the threads are joined before the read goes away.
            LibraryStore::Read read(library.store);
            std::vector<std::jthread> others;
            auto start = [&] {
                for (int i = 0; i < 3; ++i) others.emplace_back([&read] { read.work(); });
            };
            // The threads started afterwards come to a read this thread has already worked
            // through. Their work() calls must neither add a folder twice nor disturb the result.
            if (finisher == Finisher::readsBeforeOthers) read.work();
            if (finisher != Finisher::readsAlone) start();
            // Destroying a jthread joins it, so the three calls of work() have returned before
            // this thread makes its own.
            if (finisher == Finisher::readsAfterOthersEnded) others.clear();
            // When this call is left out, finish() may be reached while the others are still
            // reading, and has to wait for the last folder instead of returning a partial result.
            if (finisher != Finisher::onlyWaits) read.work();
            const auto contents = read.finish();
            EXPECT_EQ(contents.transcripts, expected.transcripts) << static_cast<int>(finisher);
            EXPECT_EQ(contents.unfinished, expected.unfinished) << static_cast<int>(finisher);
        }
    }
}
