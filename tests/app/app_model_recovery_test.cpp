// Recovery of recordings cut off by a crash, on real track files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/support/audio_files.h"
#include "app/support/model_harness.h"
#include "engine/audio_tools.h"
#include "platform/track_file_writer.h"

extern char** environ;

namespace quillora {
namespace {

using namespace test;

// Started as a child of this test: writes "recording.caf" in real time until it is killed.
const bool kWriterChild = [] {
    const char* target = std::getenv("QUILLORA_TEST_WRITE_CAF");
    if (!target) return false;
    audio::TrackFileWriter writer{std::filesystem::path(target)};
    auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), 4800);
    for (std::uint32_t i = 0; i < 4800; ++i) buffer->floatChannel(0)[i] = (i % 100) / 200.0f;
    buffer->setFrameLength(4800);
    for (;;) {
        writer.write(*buffer);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}();

struct Folder {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool recovered;
    const char* title;
    const char* audioFile;
    std::vector<std::string> trackFiles;
    double seconds;
};

class RecoveryTest : public ::testing::Test {
public:
    Harness h;
    std::filesystem::path newFolder() {
        auto f = h.root() / Uuid::generate().text();
        std::filesystem::create_directories(f);
        return f;
    }
    bool settled(AppModel& m, std::size_t transcripts) {
        return waitUntil([&] { return m.transcripts().size() == transcripts && m.runningWorkers() == 0; }, 30s);
    }
};

TEST_F(RecoveryTest, EachKindOfFolderBecomesWhatItHolds) {
    const std::vector<Folder> folders = {
        {"a plain recording", [](auto f) { writeTrack(f / "recording.caf", 1.5); }, true, "Recovered recording",
         "recording.m4a", {}, 1.5},
        {"a stale copy beside the track was kept instead of compressed again",
         [](auto f) {
             writeCompressedTrack(f / "recording.caf", 1.0);
             writeTrack(f / "recording.caf", 2.0);
         },
         true, "Recovered recording", "recording.m4a", {}, 2.0},
        {"a compressed track alone was not used as it is", [](auto f) { writeCompressedTrack(f / "recording.caf", 1.0); },
         true, "Recovered recording", "recording.m4a", {}, 1.0},
        {"a meeting lost its mix or its tracks",
         [](auto f) {
             writeTrack(f / "me.caf", 1.2);
             writeTrack(f / "others.caf", 1.2);
         },
         true, "Recovered meeting", "audio.m4a", {"me.m4a", "others.m4a"}, 1.2},
        {"a meeting without Others lost its Me track",
         [](auto f) { writeTrack(f / "me.caf", 1.0); }, true, "Recovered meeting", "me.m4a", {}, 1.0},
        {"a take of 0.2 s became a transcript", [](auto f) { writeTrack(f / "recording.caf", 0.2); }, false, "", "", {},
         0},
        {"an empty track deleted the only copy with sound",
         [](auto f) {
             writeCompressedTrack(f / "recording.caf", 1.0);
             writeTrack(f / "recording.caf", 0);
         },
         true, "Recovered recording", "recording.m4a", {}, 1.0},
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
    ASSERT_TRUE(settled(m, 6));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const Folder& f = folders[i];
        SCOPED_TRACE(f.what);
        const auto id = *Uuid::parse(paths[i].filename().string());
        const Transcript* t = m.transcript(id);
        EXPECT_EQ(std::filesystem::exists(paths[i] / "transcript.json"), f.recovered);
        if (!f.recovered) {
            EXPECT_EQ(t, nullptr);
            EXPECT_TRUE(std::filesystem::exists(paths[i])) << "a short take's folder must stay for the next start";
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
    EXPECT_EQ(m.alert(), "6 recordings that were cut off (the app was closed while recording) have been recovered. "
                         "They are in the library as \u201CNot transcribed yet\u201D.");
}

TEST_F(RecoveryTest, AMeetingWhoseMixFailedAndWhoseMeIsSilentUsesOthers) {
    auto f = newFolder();
    writeTrack(f / "me.caf", 0.2);
    writeTrack(f / "others.caf", 1.5);
    AppServices s = h.services();
    s.mix = [](const std::filesystem::path&, const std::filesystem::path&, double, const std::filesystem::path&,
               std::stop_token) { throw Error("the mix failed"); };
    auto& m = h.make(std::move(s));
    ASSERT_TRUE(settled(m, 1)) << "the meeting was skipped";
    const Transcript& t = m.transcripts().front();
    EXPECT_EQ(t.audioFile, "others.m4a");
    EXPECT_EQ(t.trackFiles, (std::vector<std::string>{"me.m4a", "others.m4a"}));
    EXPECT_NEAR(t.duration, 1.5, 0.1);
    EXPECT_EQ(m.alert(), "A recording that was cut off (the app was closed while recording) has been recovered. It is "
                         "in the library as \u201CNot transcribed yet\u201D.");
}

TEST_F(RecoveryTest, ConstructionDoesNotWaitAndNothingRecoveredSaysNothing) {
    auto f = newFolder();
    writeTrack(f / "recording.caf", 1.0);
    auto gate = std::make_shared<Gate>();
    AppServices s = h.services();
    auto compress = s.compress;
    s.compress = [gate, compress](const std::filesystem::path& p, std::stop_token stop) {
        gate->pass(stop);
        return compress(p, stop);
    };
    auto& m = h.make(std::move(s));
    EXPECT_TRUE(m.transcripts().empty()) << "the constructor waited for the recovery";
    ASSERT_TRUE(gate->waitEntered(1));
    gate->open();
    ASSERT_TRUE(settled(m, 1));

    // A quit in the middle: the worker is stopped and joined, nothing is half-inserted.
    h.destroy();
    auto g = newFolder();
    writeTrack(g / "recording.caf", 1.0);
    auto held = std::make_shared<Gate>();
    AppServices s2 = h.services();
    s2.compress = [held](const std::filesystem::path& p, std::stop_token stop) {
        held->pass(stop);
        return p;
    };
    h.make(std::move(s2));
    ASSERT_TRUE(held->waitEntered(1));
    h.destroy();
    EXPECT_TRUE(held->stopRequested(0));
    EXPECT_FALSE(std::filesystem::exists(g / "transcript.json"));

    auto& again = h.make();
    ASSERT_TRUE(settled(again, 2));
    again.setAlert(std::nullopt);
    h.destroy();
    auto& quiet = h.make();
    EXPECT_TRUE(settled(quiet, 2));
    EXPECT_FALSE(quiet.alert()) << "a start with nothing to recover spoke up";
}

TEST_F(RecoveryTest, ARecordingKilledMidWayComesBackWithItsLength) {
    auto f = newFolder();
    const std::string env = "QUILLORA_TEST_WRITE_CAF=" + (f / "recording.caf").string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    // Kill it once it has written about 2.5 s (16-bit mono at 48 kHz), however slowly it started.
    const auto track = f / "recording.caf";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto bytes = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(track, ec);
        return ec ? 0.0 : static_cast<double>(size);
    };
    while (bytes() < 240000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const double written = bytes() / 96000.0;
    ASSERT_GT(written, 2.4) << "the writer never got going";

    auto& m = h.make();
    ASSERT_TRUE(settled(m, 1));
    const Transcript& t = m.transcripts().front();
    EXPECT_EQ(t.title, "Recovered recording");
    EXPECT_GT(t.duration, 2.0) << "the killed recording lost its length";
    EXPECT_LE(t.duration, written);
}

}  // namespace
}  // namespace quillora
