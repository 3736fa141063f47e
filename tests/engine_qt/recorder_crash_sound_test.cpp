// A take killed outright (SIGKILL) at several moments leaves track files that open and read in
// full up to the kill, in a folder the library lists as unfinished. The take runs in a child:
// this same test program, re-run with QUILLORA_CRASH_ROOT set, records until it is killed.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/sound_devices.h"
#include "common/sound_server.h"
#include "core/library_store.h"
#include "core/uuid.h"
#include "engine/qt/recorder.h"
#include "engine_qt/support/qt_app.h"
#if __has_include("engine/system_audio_capture.h")
#include "engine/system_audio_capture.h"
#define QUILLORA_HAVE_CAPTURE 1
#endif

// POSIX leaves this declaration to the program; the parent copies the list so that the child keeps
// its whole environment.
extern char** environ;

namespace quillora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = RecorderControl::Phase;

// Parent and child are the same binary, so both agree on this value. It decides whether the take
// has two tracks, me.caf and others.caf, or the single recording.caf.
constexpr bool meetingTake =
#ifdef QUILLORA_HAVE_CAPTURE
    true;
#else
    false;
#endif

// The child's side: records (and, when told, stops) until it is killed, writing what it has
// reached into the marker file: "preparing", "recording <seconds written>", "saving".
TEST(RecorderCrashChild, RecordsUntilKilled) {
    // The parent sets all three variables together, so this one stands for the other two, which
    // are read below without a check. In an ordinary run of the suite it is absent and the test
    // skips.
    const char* root = std::getenv("QUILLORA_CRASH_ROOT");
    if (!root) GTEST_SKIP() << "only run by RecorderCrash";
    test::useTestSoundServer();
    test::ensureQtApp();
#ifdef QUILLORA_HAVE_CAPTURE
    Recorder::systemAudioFactory = [] { return std::make_unique<SystemAudioCapture>(); };
#endif
    const fs::path folder = fs::path(root) / std::getenv("QUILLORA_CRASH_ID");
    const double stopAfter = std::atof(std::getenv("QUILLORA_CRASH_STOP_AFTER"));
    std::ofstream markers(fs::path(root) / "markers", std::ios::app);
    // std::endl flushes each line out of the process at once; a line still in the stream's buffer
    // would be lost with SIGKILL.
    const auto mark = [&](const std::string& line) { markers << line << std::endl; };

    Recorder recorder;
    // Connected before start() so that the change to Preparing is not missed. Recording is marked
    // in the loop below instead, because its frame counts keep growing.
    QObject::connect(&recorder, &RecorderControl::phaseChanged, [&] {
        if (recorder.phase() == Phase::Preparing) mark("preparing");
        if (recorder.phase() == Phase::Saving) mark("saving");
    });
    recorder.start(folder, "en-US", meetingTake, [](bool) {});
    bool stopping = false;
    // The condition never holds on purpose: the wait only keeps the recorder going and polls it.
    // The 60 s end a child that nobody killed.
    test::waitUntil(
        [&] {
            if (recorder.phase() == Phase::Recording) {
                mark("recording " + std::to_string(recorder.trackStats(false).frames) + " " +
                     std::to_string(recorder.trackStats(true).frames));
                // Elapsed time stays past the limit on later polls, so the flag keeps stop() to a
                // single call.
                if (stopAfter > 0 && recorder.elapsed() >= stopAfter && !stopping) {
                    stopping = true;
                    recorder.stop([](std::optional<RecorderResult>) {});
                }
            }
            return false;
        },
        60s);
}

// A file that does not open leaves both counts at 0, and therefore equal, so opens has to be
// checked as well.
struct Track {
    bool opens = false;
    std::int64_t frames = 0;
    std::int64_t read = 0;
};

Track readTrack(const fs::path& path) {
    Track t;
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return t;
    t.opens = true;
    t.frames = info.frames;
    std::vector<float> chunk(4096);
    // Counts frames, not bytes: a mono track of 10000 frames gives 4096, 4096 and 1808, then 0
    // ends the loop.
    for (sf_count_t n; (n = sf_readf_float(f, chunk.data(), 4096)) > 0;) t.read += n;
    sf_close(f);
    return t;
}

class RecorderCrash : public ::testing::Test {
protected:
    void SetUp() override { test::useTestSoundServer(); }
    void TearDown() override { test::restoreDefaults(); }
};

TEST_F(RecorderCrash, AKilledTakeLeavesCompleteTracksInAnUnfinishedFolder) {
    test::RunningSinks running({test::sound::room, test::sound::output});
    struct Moment {
        std::string name;
        std::string marker;      // killed once the marker file shows this
        double recordedSeconds;  // ... with at least this much in the microphone track
        double stopAfter;        // the child starts stopping after this many seconds (0: never)
    };
    const std::vector<Moment> moments = {
        {"preparing", "preparing", 0, 0},   {"just recording", "recording", 0.1, 0},
        {"recording 1 s", "recording", 1.0, 0}, {"recording 2.5 s", "recording", 2.5, 0},
        {"saving", "saving", 0, 1.0},
    };
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int survived = 0;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        // A new root for each moment keeps earlier marker lines and folders out of this one's
        // checks.
        const fs::path root = fs::temp_directory_path() / ("quillora-crash-" + Uuid::generate().text());
        fs::create_directories(root);
        const std::string id = Uuid::generate().text();
        const fs::path folder = root / id;
        const fs::path markers = root / "markers";

        const std::string rootEnv = "QUILLORA_CRASH_ROOT=" + root.string();
        const std::string idEnv = "QUILLORA_CRASH_ID=" + id;
        const std::string stopEnv = "QUILLORA_CRASH_STOP_AFTER=" + std::to_string(m.stopAfter);
        std::vector<char*> env;
        // The array holds bare pointers, so the three strings above must live until the spawn, and
        // a null must end it.
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(rootEnv.c_str()));
        env.push_back(const_cast<char*>(idEnv.c_str()));
        env.push_back(const_cast<char*>(stopEnv.c_str()));
        env.push_back(nullptr);
        const std::string filter = "--gtest_filter=RecorderCrashChild.*";
        const char* argv[] = {self.c_str(), filter.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is dropped, which keeps the child's own test report out of this
        // one; its errors still show.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char**>(argv), env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Waits for the moment; the last microphone frame count the child reported before it.
        const auto micFile = folder / (meetingTake ? "me.caf" : "recording.caf");
        // Declared outside the condition so that the last counts read outlive the wait and can be
        // compared with the files.
        std::int64_t reportedMe = 0, reportedOthers = 0;
        const bool reached = test::eventually(
            [&] {
                std::ifstream in(markers);
                std::string line;
                bool hit = false;
                while (std::getline(in, line)) {
                    if (line.rfind("recording ", 0) == 0) {
                        std::sscanf(line.c_str(), "recording %ld %ld", &reportedMe, &reportedOthers);
                    }
                    // At 48000 frames a second, 2.5 s needs a reported count of 120000. The loop
                    // reads on after a hit, so the counts end at the newest line.
                    if (line.rfind(m.marker, 0) == 0 && double(reportedMe) / 48000 >= m.recordedSeconds) hit = true;
                }
                // Preparing counts once the track file is there to be checked.
                return hit && (m.marker != "preparing" || fs::exists(micFile));
            },
            30s);
        // Killed and reaped even when the moment never came, so no child is left behind and
        // nothing writes to the tracks while they are read.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(reached) << "the child never reached the moment";

        const Track me = readTrack(micFile);
        EXPECT_TRUE(me.opens) << micFile;
        EXPECT_EQ(me.read, me.frames) << "read in full";
        // At least, not equal: the child may have written more between its last marker and the
        // kill.
        EXPECT_GE(me.frames, reportedMe) << "frames written before the kill are in the file";
        // While preparing, the wait made sure of the microphone file only, so the other track is
        // not expected yet.
        if (meetingTake && m.marker != "preparing") {
            const Track others = readTrack(folder / "others.caf");
            EXPECT_TRUE(others.opens);
            EXPECT_EQ(others.read, others.frames);
            EXPECT_GE(others.frames, reportedOthers);
        }
        const auto unfinished = LibraryStore(root).unfinishedFolders();
        EXPECT_EQ(unfinished, std::vector<fs::path>{folder}) << "listed for recovery";
        // Feeds only the summary printed at the end; the expectations above decide the result.
        if (me.opens && me.read == me.frames && unfinished.size() == 1) ++survived;
        // With an error code a failed cleanup does not throw.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::cout << "kills survived: " << survived << " / " << moments.size() << std::endl;
}

}  // namespace
}  // namespace quillora
