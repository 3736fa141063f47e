// Which track a cut-off recording's folder gives, with the audio tools scripted.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "engine/recovery.h"
#include "engine/support/audio_fixtures.h"
#include "platform/task.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

struct Script {
    std::map<std::string, double> lengths;  // file name -> seconds
    bool mixFails = false;
    std::vector<std::string> log;
    Recovery::Tools tools() {
        Recovery::Tools t;
        t.duration = [this](const fs::path& p) {
            auto it = lengths.find(p.filename().string());
            return it == lengths.end() ? 0.0 : it->second;
        };
        t.compress = [this](const fs::path& p, std::stop_token) {
            log.push_back("compress " + p.filename().string());
            fs::path m4a = fs::path(p).replace_extension(".m4a");
            std::ofstream(m4a) << "aac";
            lengths[m4a.filename().string()] = lengths[p.filename().string()];
            fs::remove(p);
            return m4a;
        };
        t.mix = [this](const fs::path& a, const fs::path& b, double, const fs::path& to, std::stop_token) {
            log.push_back("mix " + a.filename().string() + " " + b.filename().string());
            if (mixFails) throw std::runtime_error("mix failed");
            std::ofstream(to) << "mix";
            lengths[to.filename().string()] = std::max(lengths[a.filename().string()], lengths[b.filename().string()]);
        };
        return t;
    }
};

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
         "others.m4a", {"me.m4a", "others.m4a"}, true},
        {"a meeting without Others lost its Me track", {{"me.m4a", 1}}, false, "me.m4a", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        test::TempDir dir;
        Script s;
        s.mixFails = c.mixFails;
        for (const auto& [name, seconds] : c.files) {
            touch(dir / name);
            s.lengths[name] = seconds;
        }
        auto out = Recovery::recoverFolder(dir.path(), s.tools());
        ASSERT_EQ(out.has_value(), c.audio.has_value());
        if (!out) continue;
        EXPECT_EQ(out->audioFile, *c.audio);
        EXPECT_EQ(out->trackFiles, c.tracks);
        EXPECT_EQ(out->meeting, c.meeting);
        EXPECT_TRUE(fs::exists(dir / out->audioFile));
        EXPECT_EQ(out->duration, s.lengths[*c.audio]);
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
    tools.mix = [&](const fs::path&, const fs::path&, double, const fs::path&, std::stop_token) { stop.request_stop(); };
    EXPECT_THROW(Recovery::recoverFolder(dir.path(), tools, stop.get_token()), Cancelled);
    EXPECT_TRUE(s.log.empty()) << "compressed after the stop";
}

}  // namespace
}  // namespace quillora
