// The library read that starts before the model is made, and the model that takes it.
#include <gtest/gtest.h>

#include <fstream>

#include "app/library_load.h"
#include "app/support/model_harness.h"

namespace quillora {
namespace {

using namespace test;

// Enough folders to be shared by the reading threads and the thread that takes the read, with
// dates shared by many, and two cut-off takes among folders that only look like one.
class LibraryLoadTest : public ::testing::Test {
public:
    Harness h;
    std::vector<std::filesystem::path> cutOff;
    void SetUp() override {
        for (int i = 0; i < 80; ++i) h.addStored("t" + std::to_string(i), i % 6, 2, false);
        cutOff = {take("recording.caf"), take("me.m4a")};
        take("others.caf");
        take("");
    }
    std::filesystem::path take(const std::string& file) {
        const auto folder = h.root() / Uuid::generate().text();
        std::filesystem::create_directories(folder);
        if (!file.empty()) std::ofstream(folder / file) << "x";
        return folder;
    }
};

TEST_F(LibraryLoadTest, TakenReadMatchesAReadOnOneThread) {
    const LibraryStore store(h.root());
    const auto expected = store.loadContents(nullptr, 1);
    ASSERT_EQ(expected.transcripts.size(), 80u);
    auto unfinished = expected.unfinished;
    std::sort(unfinished.begin(), unfinished.end());
    std::sort(cutOff.begin(), cutOff.end());
    ASSERT_EQ(unfinished, cutOff);
    for (int round = 0; round < 10; ++round) {
        LibraryLoad load(h.root());
        const auto taken = load.take();
        EXPECT_EQ(taken.transcripts, expected.transcripts);
        EXPECT_EQ(taken.unfinished, expected.unfinished);
    }
    // One never taken ends with its threads.
    { LibraryLoad unused(h.root()); }
}

// The model shows what the load read, in the order of a model that reads for itself.
TEST_F(LibraryLoadTest, TheModelAdoptsTheLoad) {
    std::vector<std::string> expected;
    {
        AppModel& reading = h.make();
        for (const auto& t : reading.transcripts()) expected.push_back(t.id.text());
        h.destroy();
    }
    AppServices services = h.services();
    services.libraryLoad = std::make_shared<LibraryLoad>(h.root());
    AppModel& model = h.make(std::move(services));
    std::vector<std::string> shown;
    for (const auto& t : model.transcripts()) shown.push_back(t.id.text());
    EXPECT_EQ(shown.size(), 80u);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(model.library()->rowCount(), 80);
}

}  // namespace
}  // namespace quillora
