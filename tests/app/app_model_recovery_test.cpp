// Recovery of recordings cut off by a crash, on real track files.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/support/audio_files.h"
#include "app/support/model_harness.h"
#include "engine/audio_tools.h"
#include "platform/track_file_writer.h"

// Fills library folders with unfinished takes, makes a model and checks what its recovery turns
// them into. Recovery runs on workers, so the tests wait in settled until the expected transcripts
// are there and no worker is running before they read results. Services such as compress, mix and
// save are replaced to hold a step back or make it fail. One test starts this same program again
// as a child that writes a track; the environment declared here is copied for it.
extern char** environ;

namespace quillora {
namespace {

using namespace test;

// Started as a child of this test: writes "recording.caf" in real time until it is killed.
const bool kWriterChild = [] {
    // This runs during static initialisation. With the variable set, the loop below never ends, so
    // the child never gets as far as running tests; without it, the initialiser returns false and
    // the tests run as usual.
    const char* target = std::getenv("QUILLORA_TEST_WRITE_CAF");
    if (!target) return false;
    audio::TrackFileWriter writer{std::filesystem::path(target)};
    auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), 4800);
    // A ramp from 0 to 0.495 that repeats every 100 samples, so the track holds sound and not
    // silence.
    for (std::uint32_t i = 0; i < 4800; ++i) buffer->floatChannel(0)[i] = (i % 100) / 200.0f;
    buffer->setFrameLength(4800);
    for (;;) {
        writer.write(*buffer);
        // 4800 frames are 0.1 s at 48 kHz, so one buffer per 100 ms keeps to about real time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}();

// A recovered folder gets a transcript, a kept one stays on disk without a transcript, and a
// removed one is deleted.
enum class Fate { recovered, kept, removed };

// One row of the folder table: make fills the folder, and the fields after fate are compared only
// for recovered takes.
struct Folder {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    Fate fate;
    const char* title;
    const char* audioFile;
    std::vector<std::string> trackFiles;
    double seconds;
};

class RecoveryTest : public ::testing::Test {
public:
    Harness h;
    // The folder is named by a fresh UUID, which the tests parse again to look up the transcript
    // made from it.
    std::filesystem::path newFolder() {
        auto f = h.root() / Uuid::generate().text();
        std::filesystem::create_directories(f);
        return f;
    }
    // Both conditions are needed: the count can be reached while a worker is still busy, and idle
    // workers alone do not show that the transcripts arrived. It gives false after 30 s.
    bool settled(AppModel& m, std::size_t transcripts) {
        return waitUntil([&] { return m.transcripts().size() == transcripts && m.runningWorkers() == 0; }, 30s);
    }
};

TEST_F(RecoveryTest, EachKindOfFolderBecomesWhatItHolds) {
    const auto recovered = Fate::recovered;
    const std::vector<Folder> folders = {
        {"a plain recording", [](auto f) { writeTrack(f / "recording.caf", 1.5); }, recovered, "Recovered recording",
         "recording.m4a", {}, 1.5},
        {"a stale copy beside the track was kept instead of compressed again",
         [](auto f) {
             // The copy lasts 1.0 s and the track 2.0 s, so the expected length of 2.0 s shows
             // that the track was used.
             writeCompressedTrack(f / "recording.caf", 1.0);
             writeTrack(f / "recording.caf", 2.0);
         },
         recovered, "Recovered recording", "recording.m4a", {}, 2.0},
        {"a compressed track alone was not used as it is", [](auto f) { writeCompressedTrack(f / "recording.caf", 1.0); },
         recovered, "Recovered recording", "recording.m4a", {}, 1.0},
        {"a meeting lost its mix or its tracks",
         [](auto f) {
             writeTrack(f / "me.caf", 1.2);
             writeTrack(f / "others.caf", 1.2);
         },
         recovered, "Recovered meeting", "audio.m4a", {"me.m4a", "others.m4a"}, 1.2},
        {"a meeting without Others lost its Me track",
         [](auto f) { writeTrack(f / "me.caf", 1.0); }, recovered, "Recovered meeting", "me.m4a", {}, 1.0},
        {"a take of 0.2 s became a transcript", [](auto f) { writeTrack(f / "recording.caf", 0.2); }, Fate::kept, "", "",
         {}, 0},
        {"an empty track deleted the only copy with sound",
         [](auto f) {
             // Here the track is empty and the copy lasts 1.0 s, so the copy must survive and give
             // the length.
             writeCompressedTrack(f / "recording.caf", 1.0);
             writeTrack(f / "recording.caf", 0);
         },
         recovered, "Recovered recording", "recording.m4a", {}, 1.0},
        {"an Others track that never delivered was named, so the take could never be transcribed",
         [](auto f) {
             // The mix is still made and named, but the track list stays empty because only one
             // side has sound.
             writeTrack(f / "me.caf", 1.2);
             writeTrack(f / "others.caf", 0);
         },
         recovered, "Recovered meeting", "audio.m4a", {}, 1.2},
        {"a take killed while it was being prepared was offered at every start",
         [](auto f) {
             writeTrack(f / "me.caf", 0);
             writeTrack(f / "others.caf", 0);
         },
         Fate::removed, "", "", {}, 0},
    };
    std::vector<std::filesystem::path> paths;
    for (const auto& f : folders) {
        paths.push_back(newFolder());
        f.make(paths.back());
    }
    // A folder that is not a recording's is left alone.
    std::filesystem::create_directories(h.root() / "notes");
    writeTrack(h.root() / "notes" / "recording.caf", 1.0);
    auto& m = h.make();
    // Of the nine rows seven are recovered, one is kept and one is removed; a transcript made from
    // the notes folder would bring the count to eight.
    ASSERT_TRUE(settled(m, 7));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const Folder& f = folders[i];
        SCOPED_TRACE(f.what);
        const auto id = *Uuid::parse(paths[i].filename().string());
        const Transcript* t = m.transcript(id);
        EXPECT_EQ(std::filesystem::exists(paths[i] / "transcript.json"), f.fate == Fate::recovered);
        if (f.fate != Fate::recovered) {
            EXPECT_EQ(t, nullptr);
            // A short take stays for the next start; a folder with nothing in it goes.
            EXPECT_EQ(std::filesystem::exists(paths[i]), f.fate == Fate::kept);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->title, f.title);
        EXPECT_EQ(t->audioFile, f.audioFile);
        EXPECT_EQ(t->trackFiles, f.trackFiles);
        EXPECT_NEAR(t->duration, f.seconds, 0.1);
        EXPECT_TRUE(t->needsTranscription);
        EXPECT_EQ(t->trackOffset, 0);
        EXPECT_TRUE(t->segments.empty());
        EXPECT_EQ(t->source, std::string(f.title) == "Recovered meeting" ? SourceKind::meeting : SourceKind::recording);
        EXPECT_TRUE(std::filesystem::exists(paths[i] / *t->audioFile));
    }
    EXPECT_TRUE(std::filesystem::exists(h.root() / "notes" / "recording.caf"));
    EXPECT_EQ(m.alert(), "7 recordings that were cut off (the app was closed while recording) have been recovered. "
                         "They are in the library as \u201CNot transcribed yet\u201D.");
}

TEST_F(RecoveryTest, AMeetingWhoseMixFailedAndWhoseMeIsSilentUsesOthers) {
    auto f = newFolder();
    // 0.2 s is too short to count as a take, as in the table above, so only the others track is
    // left to use.
    writeTrack(f / "me.caf", 0.2);
    writeTrack(f / "others.caf", 1.5);
    AppServices s = h.services();
    // With no mix to fall back on, the audio file has to be a single track.
    s.mix = [](const std::filesystem::path&, const std::filesystem::path&, double, const std::filesystem::path&,
               std::stop_token) { throw Error("the mix failed"); };
    auto& m = h.make(std::move(s));
    ASSERT_TRUE(settled(m, 1)) << "the meeting was skipped";
    const Transcript& t = m.transcripts().front();
    EXPECT_EQ(t.audioFile, "others.m4a");
    EXPECT_TRUE(t.trackFiles.empty()) << "a silent track was named, so transcription would fail on it";
    EXPECT_NEAR(t.duration, 1.5, 0.1);
    EXPECT_EQ(m.alert(), "A recording that was cut off (the app was closed while recording) has been recovered. It is "
                         "in the library as \u201CNot transcribed yet\u201D.");
}

TEST_F(RecoveryTest, ConstructionDoesNotWaitAndNothingRecoveredSaysNothing) {
    auto f = newFolder();
    writeTrack(f / "recording.caf", 1.0);
    auto gate = std::make_shared<Gate>();
    AppServices s = h.services();
    // Copied before the service is replaced, so that the wrapper below can hold the call back and
    // then pass it on to the harness's own compress.
    auto compress = s.compress;
    s.compress = [gate, compress](const std::filesystem::path& p, std::stop_token stop) {
        gate->pass(stop);
        return compress(p, stop);
    };
    auto& m = h.make(std::move(s));
    EXPECT_TRUE(m.transcripts().empty()) << "the constructor waited for the recovery";
    // The recovery has reached compress and is held there, so the empty list seen above came from
    // a model whose take was not finished.
    ASSERT_TRUE(gate->waitEntered(1));
    gate->open();
    ASSERT_TRUE(settled(m, 1));

    // A quit in the middle: the worker is stopped and joined, nothing is half-inserted.
    h.destroy();
    auto g = newFolder();
    writeTrack(g / "recording.caf", 1.0);
    auto held = std::make_shared<Gate>();
    AppServices s2 = h.services();
    // This gate is never opened: only the stop token can release the worker, so destroying the
    // model must request the stop before it joins.
    s2.compress = [held](const std::filesystem::path& p, std::stop_token stop) {
        held->pass(stop);
        return p;
    };
    h.make(std::move(s2));
    ASSERT_TRUE(held->waitEntered(1));
    h.destroy();
    EXPECT_TRUE(held->stopRequested(0));
    // Without this file the take still counts as unfinished, which lets the next start recover it.
    EXPECT_FALSE(std::filesystem::exists(g / "transcript.json"));

    // The first take is loaded from its saved transcript and the interrupted one is recovered now,
    // which makes two.
    auto& again = h.make();
    ASSERT_TRUE(settled(again, 2));
    again.setAlert(std::nullopt);
    h.destroy();
    auto& quiet = h.make();
    EXPECT_TRUE(settled(quiet, 2));
    EXPECT_FALSE(quiet.alert()) << "a start with nothing to recover spoke up";
}

TEST_F(RecoveryTest, ATakeBeingWrittenIsLeftToItsWriterAndComesBackWhenItIsKilled) {
    auto f = newFolder();
    // The environment list below holds a pointer into this string, so it has to stay alive and
    // unchanged until the spawn has returned.
    const std::string env = "QUILLORA_TEST_WRITE_CAF=" + (f / "recording.caf").string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    // Both the environment and the argument list must end with a null pointer.
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    // An ASSERT that fails returns from the test early; this then kills the child, which would
    // otherwise write for ever, and reaps it.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    const auto track = f / "recording.caf";
    // A missing file counts as 0 bytes, since the child may not have created it yet.
    const auto bytes = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(track, ec);
        return ec ? 0.0 : static_cast<double>(size);
    };
    // The file growing is the event waited for; the limit only guards against a writer that hangs.
    const auto grows = [&](double past) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (bytes() <= past && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return bytes() > past;
    };
    ASSERT_TRUE(grows(96000)) << "the writer never got going";  // a second of 16-bit mono at 48 kHz

    // Started while the take is written: recovery leaves it alone (another take shows it ran).
    auto other = newFolder();
    writeTrack(other / "recording.caf", 1.0);
    {
        // The reference is confined to this block because the model is destroyed at its end and
        // another one is made later.
        auto& m = h.make();
        ASSERT_TRUE(settled(m, 1));
        EXPECT_TRUE(m.transcript(*Uuid::parse(other.filename().string())));
        EXPECT_FALSE(m.transcript(*Uuid::parse(f.filename().string()))) << "a take still being written was recovered";
        EXPECT_FALSE(std::filesystem::exists(f / "recording.m4a"));
        EXPECT_EQ(m.alert(), "A recording that was cut off (the app was closed while recording) has been recovered. It "
                             "is in the library as \u201CNot transcribed yet\u201D.");
        // The writer goes on into the same file, nothing lost.
        ASSERT_TRUE(grows(bytes()));
        h.destroy();
    }

    // Killed mid-way: it comes back with every second written.
    ASSERT_TRUE(grows(240000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child is already reaped and its pid may be given to another process, so the guard must
    // not signal it again.
    reap.pid = 0;
    // Confirms that the signal ended the writer; one that had exited by itself would not stand for
    // a crash.
    ASSERT_TRUE(WIFSIGNALED(status));
    // 48000 samples of 2 bytes are 96000 bytes a second. Any header is counted as sound too, so
    // this is an upper limit for the length.
    const double written = bytes() / 96000.0;

    auto& m = h.make();
    // Two transcripts: the other take, saved during the first start, and the killed one.
    ASSERT_TRUE(settled(m, 2));
    const Transcript* t = m.transcript(*Uuid::parse(f.filename().string()));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->title, "Recovered recording");
    // The kill came after 240000 bytes, or 2.5 s, so the limit of 2.0 leaves half a second of
    // margin.
    EXPECT_GT(t->duration, 2.0) << "the killed recording lost its length";
    EXPECT_LE(t->duration, written);
}

TEST_F(RecoveryTest, ALinkedFolderIsNeitherFollowedNorTakenTwice) {
    QTemporaryDir outside;
    const std::filesystem::path away = outside.path().toStdString();
    writeTrack(away / "recording.caf", 1.0);
    auto real = newFolder();
    writeTrack(real / "recording.caf", 1.0);
    // One link leads out of the library, one to another unfinished take.
    const auto out = h.root() / Uuid::generate().text();
    // The twin has a valid name of its own, so following it would recover the same take under a
    // second id.
    const auto twin = h.root() / Uuid::generate().text();
    std::filesystem::create_directory_symlink(away, out);
    std::filesystem::create_directory_symlink(real, twin);
    auto& m = h.make();
    // Following either link would add a transcript beyond this one.
    ASSERT_TRUE(settled(m, 1));
    EXPECT_TRUE(m.transcript(*Uuid::parse(real.filename().string())));
    std::vector<std::string> outsideNow;
    // Compressing the take would have left a second file here, so the folder's whole listing is
    // compared.
    for (const auto& e : std::filesystem::directory_iterator(away)) outsideNow.push_back(e.path().filename().string());
    EXPECT_EQ(outsideNow, std::vector<std::string>{"recording.caf"}) << "recovery wrote outside the library";
    EXPECT_TRUE(std::filesystem::is_symlink(out));
    EXPECT_TRUE(std::filesystem::is_symlink(twin));
}

TEST_F(RecoveryTest, OnlyTakesWhoseTranscriptWasSavedAreAnnounced) {
    std::vector<std::filesystem::path> folders;
    for (int i = 0; i < 3; ++i) {
        folders.push_back(newFolder());
        writeTrack(folders.back() / "recording.caf", 1.0);
    }
    // The disk is full for two of them.
    const Uuid saved = *Uuid::parse(folders[0].filename().string());
    // Saving works for the first folder only; for the others it throws, and the original save is
    // kept for the one that passes.
    AppServices s = h.services();
    auto save = s.save;
    s.save = [save, saved](const LibraryStore& store, const Transcript& t) {
        if (t.id != saved) throw Error("No space left on device.");
        save(store, t);
    };
    {
        auto& m = h.make(std::move(s));
        // All three are in the model even though two could not be saved; the announcement counts
        // only the saved one.
        ASSERT_TRUE(settled(m, 3));
        EXPECT_EQ(m.alert(), "A recording that was cut off (the app was closed while recording) has been recovered. "
                             "It is in the library as \u201CNot transcribed yet\u201D.");
        h.destroy();
    }
    // Space again: the two whose transcript was lost are announced now, the first not again.
    auto& m = h.make();
    // The count is three again: one loaded from its transcript and two recovered a second time, as
    // their folders still had none.
    ASSERT_TRUE(settled(m, 3));
    EXPECT_EQ(m.alert(), "2 recordings that were cut off (the app was closed while recording) have been recovered. They "
                         "are in the library as \u201CNot transcribed yet\u201D.");
    for (const auto& f : folders) EXPECT_TRUE(std::filesystem::exists(f / "transcript.json"));

    // None saved: the save's own alert stands, no count.
    auto more = newFolder();
    writeTrack(more / "recording.caf", 1.0);
    h.destroy();
    AppServices full = h.services();
    full.save = [](const LibraryStore&, const Transcript&) { throw Error("No space left on device."); };
    auto& again = h.make(std::move(full));
    // The three saved earlier and the new one, which is in the model although its save failed.
    ASSERT_TRUE(settled(again, 4));
    EXPECT_EQ(again.alert(), "The transcript could not be saved: No space left on device.");
}

TEST_F(RecoveryTest, PartialFilesOfDeadWritersAreClearedAtStart) {
    // Left by processes killed while compressing: in a finished transcript's folder and in a take's.
    const Transcript stored = h.addStored("Interview", 1000);
    auto take = newFolder();
    writeTrack(take / "recording.caf", 1.0);
    // A child that exits at once and is reaped leaves the pid of a process that no longer runs. It
    // leaves through _exit so that it does not run the exit handlers and static destructors copied
    // from the test process.
    const pid_t dead = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
    // The name carries the writer's pid after the target's name: with pid 4321 it would be
    // .audio.m4a.4321-1.part. The pid is what tells a dead writer's file from a live one's.
    const auto leftover = h.folder(stored.id) / (".audio.m4a." + std::to_string(dead) + "-1.part");
    const auto takeLeftover = take / (".recording.m4a." + std::to_string(dead) + "-1.part");
    // Named with this process's own pid, which is running, so this file has to stay.
    const auto live = h.folder(stored.id) / (".audio.m4a." + std::to_string(::getpid()) + "-7.part");
    for (const auto& p : {leftover, takeLeftover, live}) std::ofstream(p) << "half an export";
    auto& m = h.make();
    // The stored interview and the recovered take.
    ASSERT_TRUE(settled(m, 2));
    EXPECT_FALSE(std::filesystem::exists(takeLeftover));
    // Waited for separately, so the test does not rely on this folder being cleared by the time
    // the take is recovered.
    ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(leftover) && m.runningWorkers() == 0; }, 30s))
        << "a dead writer's partial file stayed in a finished transcript's folder";
    EXPECT_TRUE(std::filesystem::exists(live)) << "a live writer's file was removed";
}

}  // namespace
}  // namespace quillora
