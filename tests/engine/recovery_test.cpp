// Which track a cut-off recording's folder gives, with the audio tools scripted.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "engine/recovery.h"
#include "engine/support/audio_fixtures.h"
#include "platform/task.h"
#include "platform/track_file_writer.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Scripted audio tools that work from a table of lengths and log each compress and mix. Lengths
// are looked up by bare file name, whatever the folder. The tools capture this, so the Script must
// outlive them and stay where it is.
struct Script {
    std::map<std::string, double> lengths;  // file name -> seconds
    bool mixFails = false;
    std::vector<std::string> log;
    Recovery::Tools tools() {
        Recovery::Tools t;
        t.duration = [this](const fs::path& p) {
            // Uses find so that measuring adds no entry; a file without a scripted length measures
            // 0 s.
            auto it = lengths.find(p.filename().string());
            return it == lengths.end() ? 0.0 : it->second;
        };
        t.compress = [this](const fs::path& p, std::stop_token) {
            log.push_back("compress " + p.filename().string());
            // A track without sound comes back under its own path and stays on disk, so a caller
            // must use the returned path and not assume an .m4a.
            if (!(lengths[p.filename().string()] > 0)) return p;  // as the real one: nothing to copy
            fs::path m4a = fs::path(p).replace_extension(".m4a");
            std::ofstream(m4a) << "aac";
            // The copy takes over the length of its source: with recording.caf at 2 and an old
            // recording.m4a at 1, the .m4a ends at 2. Both subscripts may insert, which is fine
            // because std::map keeps references valid.
            lengths[m4a.filename().string()] = lengths[p.filename().string()];
            fs::remove(p);
            return m4a;
        };
        t.mix = [this](const fs::path& a, const fs::path& b, double, const fs::path& to, std::stop_token) {
            log.push_back("mix " + a.filename().string() + " " + b.filename().string());
            // Thrown after the call is logged but before the output is written, so a failed mix
            // leaves no file behind.
            if (mixFails) throw std::runtime_error("mix failed");
            std::ofstream(to) << "mix";
            // A mix lasts as long as its longer track: 0.3 s and 3 s give 3 s.
            lengths[to.filename().string()] = std::max(lengths[a.filename().string()], lengths[b.filename().string()]);
        };
        return t;
    }
};

// Writes one byte, so the file is not empty; the case that needs a file of zero bytes opens a bare
// ofstream instead.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(RecoveryTest, FoldersGiveTheirTrack) {
    struct Case {
        const char* fault;
        std::map<std::string, double> files;
        bool mixFails;
        std::optional<std::string> audio;
        std::vector<std::string> tracks;
        bool meeting;
    };
    // Each name says what went wrong if the case fails. For a meeting the audio is the mix, or
    // after a failed mix the Me track, or Others when Me is too short. Tracks are named only when
    // both are long enough: 0.31 s counts, 0.3 s does not. So 0.3 s and 3 s still give audio.m4a,
    // but no tracks.
    const Case cases[] = {
        {"nothing to recover gave a transcript", {{"notes.txt", 1}}, false, std::nullopt, {}, false},
        {"a plain track was not compressed", {{"recording.caf", 2}}, false, "recording.m4a", {}, false},
        {"a stale copy was used instead of the track", {{"recording.caf", 2}, {"recording.m4a", 1}}, false,
         "recording.m4a", {}, false},
        {"a track without sound cost the copy with sound", {{"recording.caf", 0}, {"recording.m4a", 1}}, false,
         "recording.m4a", {}, false},
        {"a meeting's mix was not used", {{"me.caf", 2}, {"others.caf", 2}}, false, "audio.m4a",
         {"me.m4a", "others.m4a"}, true},
        {"a failed mix lost the meeting", {{"me.caf", 2}, {"others.caf", 2}}, true, "me.m4a", {"me.m4a", "others.m4a"},
         true},
        {"a silent Me without a mix skipped a meeting with sound", {{"me.caf", 0.2}, {"others.caf", 3}}, true,
         "others.m4a", {}, true},
        {"a Me too short to transcribe was named as a track", {{"me.caf", 0.3}, {"others.caf", 3}}, false, "audio.m4a",
         {}, true},
        {"an Others that never delivered was named as a track", {{"me.caf", 2}, {"others.caf", 0}}, false, "audio.m4a",
         {}, true},
        {"a failed mix with an empty Others lost the Me track", {{"me.caf", 2}, {"others.caf", 0}}, true, "me.m4a", {},
         true},
        {"tracks just long enough were not named", {{"me.caf", 0.31}, {"others.caf", 0.31}}, false, "audio.m4a",
         {"me.m4a", "others.m4a"}, true},
        {"a meeting without Others lost its Me track", {{"me.m4a", 1}}, false, "me.m4a", {}, true},
        {"a linked track was read through", {{"recording.caf", -1}}, false, std::nullopt, {}, false},
        {"a pipe at a track's name was read", {{"recording.caf", -2}}, false, std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        test::TempDir dir;
        Script s;
        s.mixFails = c.mixFails;
        test::TempDir outside;
        for (const auto& [name, seconds] : c.files) {
            // Negative lengths are markers, not durations: -1 makes a link and -2 a pipe. Both
            // names get a scripted length of 2 s, so a recovery that looked only at the length
            // would take them for a good track and fail the case.
            if (seconds == -1) {  // a link to a file with sound outside the folder
                touch(outside / "elsewhere.caf");
                s.lengths[name] = s.lengths["elsewhere.caf"] = 2;
                fs::create_symlink(outside / "elsewhere.caf", dir / name);
            } else if (seconds == -2) {
                // Opening a pipe for reading blocks until a writer comes, so code that tried to
                // read this one would hang.
                ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
                s.lengths[name] = 2;
            } else {
                touch(dir / name);
                s.lengths[name] = seconds;
            }
        }
        auto out = Recovery::recoverFolder(dir.path(), s.tools());
        ASSERT_EQ(out.has_value(), c.audio.has_value());
        if (!out) continue;
        EXPECT_EQ(out->audioFile, *c.audio);
        EXPECT_EQ(out->trackFiles, c.tracks);
        EXPECT_EQ(out->meeting, c.meeting);
        EXPECT_TRUE(fs::exists(dir / out->audioFile));
        // The duration belongs to the file chosen as audio: with Me at 0.2 s, Others at 3 s and a
        // failed mix it is 3.
        EXPECT_EQ(out->duration, s.lengths[*c.audio]);
    }
}

// A process that has ended, so its id names no live process.
pid_t deadProcess() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, so the
    // child neither cleans up nor prints anything a second time.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped by now, so its id is free and names nothing until the system hands
    // it out again.
    return pid;
}

TEST(RecoveryTest, FoldersThatAreNoTakeToRecoverAreLeftOrCleared) {
    struct Case {
        const char* fault;
        std::function<void(const fs::path& folder, Script&)> make;
        std::vector<std::string> left;  // what the folder holds afterwards; "-" for no folder
    };
    const std::string dead = std::to_string(deadProcess());
    const std::string live = std::to_string(::getpid());
    // Gives a file that holds a byte but measures 0 s, as opposed to one that is missing or has
    // zero bytes.
    auto emptyCaf = [](const fs::path& p, Script& s) {
        touch(p);
        s.lengths[p.filename().string()] = 0;
    };
    // A folder goes only when it holds nothing but empty tracks and partial files of dead writers;
    // a user's file or a live writer's partial keeps everything. Measuring 0 s is not enough to
    // call a track empty: the one of 100000 bytes also measures 0 here, but its size shows that it
    // may hold sound.
    const Case cases[] = {
        {"a take killed while preparing was offered again", [&](auto f, Script& s) { emptyCaf(f / "recording.caf", s); },
         {"-"}},
        {"a meeting killed while preparing was offered again",
         [&](auto f, Script& s) {
             emptyCaf(f / "me.caf", s);
             emptyCaf(f / "others.caf", s);
             touch(f / (".me.caf." + dead + "-1.part"));
         },
         {"-"}},
        {"a track killed before its header was offered again", [](auto f, Script&) { std::ofstream(f / "me.caf"); }, {"-"}},
        {"a user's file beside an empty track was deleted",
         [&](auto f, Script& s) {
             emptyCaf(f / "recording.caf", s);
             touch(f / "notes.txt");
         },
         {"notes.txt", "recording.caf"}},
        {"a damaged track that cannot be measured was taken for empty",
         [](auto f, Script&) { std::ofstream(f / "recording.caf") << std::string(100000, 'x'); }, {"recording.caf"}},
        {"a live writer's partial file was removed",
         [&](auto f, Script& s) {
             emptyCaf(f / "recording.caf", s);
             touch(f / (".recording.m4a." + live + "-3.part"));
         },
         {".recording.m4a." + live + "-3.part", "recording.caf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        test::TempDir dir;
        // Recovery may remove the folder itself, so the take gets its own inside the temporary
        // one.
        const fs::path folder = dir / "take";
        fs::create_directory(folder);
        Script s;
        c.make(folder, s);
        const auto out = Recovery::recoverFolder(folder, s.tools());
        // No result passes, and so does one no longer than kShortestTake; only a take of usable
        // length is wrong here.
        EXPECT_FALSE(out && out->duration > Recovery::kShortestTake) << "became a take";
        std::vector<std::string> left;
        if (!fs::exists(folder)) left.push_back("-");
        else
            for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order. The expected lists are written sorted, with
        // names starting with a dot before those starting with a letter.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
    }
}

TEST(RecoveryTest, PartialFilesOfDeadWritersGoWithTheRecovery) {
    test::TempDir dir;
    Script s;
    touch(dir / "recording.caf");
    s.lengths["recording.caf"] = 2;
    const std::string dead = std::to_string(deadProcess());
    const std::string live = std::to_string(::getpid());
    struct Partial {
        std::string name;
        bool stays;
    };
    // A partial is cleared when its name has a leading dot, then the writer's process id, a dash,
    // a number and .part, and that process is dead. The look-alikes each break one part of this:
    // no leading dot, no number after the id, and a minus sign before the id.
    const Partial partials[] = {
        {".audio.m4a." + dead + "-1.part", false},
        {".recording.m4a." + dead + "-12.part", false},
        {".recording.m4a." + live + "-2.part", true},  // this process may still be writing it
        // A user's files that merely look alike.
        {"a.m4a." + dead + "-1.part", true},
        {".x." + dead + ".part", true},
        {".x.-" + dead + "-1.part", true},
    };
    for (const auto& p : partials) touch(dir / p.name);
    auto out = Recovery::recoverFolder(dir.path(), s.tools());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->audioFile, "recording.m4a");
    for (const auto& p : partials) EXPECT_EQ(fs::exists(dir / p.name), p.stays) << p.name;
}

TEST(RecoveryTest, ALinkedFolderIsNeverRecoveredThrough) {
    test::TempDir library, outside;
    touch(outside / "recording.caf");
    const fs::path link = library / "6F0F6F8C-0000-4000-8000-000000000000";
    fs::create_directory_symlink(outside.path(), link);
    Script s;
    s.lengths["recording.caf"] = 2;
    EXPECT_FALSE(Recovery::recoverFolder(link, s.tools()));
    // The log holds compress and mix calls, so an empty one shows that neither ran on the file
    // behind the link.
    EXPECT_TRUE(s.log.empty());
    EXPECT_TRUE(fs::exists(outside / "recording.caf"));
    // Still one entry, so nothing such as an .m4a or a partial file was written through the link
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST(RecoveryTest, ATakeStillBeingWrittenIsLeftToItsWriter) {
    for (const char* track : {"recording.caf", "me.caf", "others.caf"}) {
        SCOPED_TRACE(track);
        test::TempDir dir;
        Script s;
        touch(dir / "me.caf");  // a meeting's other track, already there
        s.lengths = {{"recording.caf", 2}, {"me.caf", 2}, {"others.caf", 2}};
        {
            // A writer has the track open (flock is per open file, so this process counts as another).
            audio::TrackFileWriter writer(dir / track);
            EXPECT_TRUE(audio::TrackFileWriter::isBeingWritten(dir / track));
            // The scripted length is 2 s, so the track would be worth recovering; only the open
            // writer holds the recovery back.
            EXPECT_FALSE(Recovery::recoverFolder(dir.path(), s.tools()));
            EXPECT_TRUE(s.log.empty()) << "compressed or mixed under the writer";
            EXPECT_TRUE(fs::exists(dir / track));
        }
        // Leaving the block destroyed the writer, and that alone must end its claim on the track.
        EXPECT_FALSE(audio::TrackFileWriter::isBeingWritten(dir / track));
        EXPECT_TRUE(Recovery::recoverFolder(dir.path(), s.tools())) << "the closed take was not recovered";
    }
}

TEST(RecoveryTest, AStopBetweenStepsEndsWithCancelled) {
    test::TempDir dir;
    Script s;
    touch(dir / "me.caf");
    touch(dir / "others.caf");
    s.lengths = {{"me.caf", 2}, {"others.caf", 2}};
    std::stop_source stop;
    auto tools = s.tools();
    // This mix asks for the stop and then returns normally, without a log entry. Recovery
    // therefore has to check the token itself after the step; going on would call the scripted
    // compress, which does write to the log.
    tools.mix = [&](const fs::path&, const fs::path&, double, const fs::path&, std::stop_token) { stop.request_stop(); };
    EXPECT_THROW(Recovery::recoverFolder(dir.path(), tools, stop.get_token()), Cancelled);
    EXPECT_TRUE(s.log.empty()) << "compressed after the stop";
}

}  // namespace
}  // namespace quillora
