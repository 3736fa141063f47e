// The library read that starts before the model is made, and the model that takes it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/library_load.h"
#include "app/support/model_harness.h"

namespace {

std::atomic<int> threadsMade{0};

}  // namespace

// Every thread of this program is made here: the program's own definition comes before the C
// library's for every library it loads.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                              void* argument) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    threadsMade.fetch_add(1);
    return create(thread, attributes, run, argument);
}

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

// What begins beside the take (the executable opens the window part then) must hold up nothing
// of the model's making: opening a library holds the loader, and making a thread waits for it.
// So the model makes its threads first; the load says when the take begins, on the thread that
// takes, once; and the worker made early still does its work once the take is over.
TEST_F(LibraryLoadTest, TheModelMakesNoThreadOnceTheTakeHasBegun) {
    for (const auto& folder : cutOff) std::filesystem::remove_all(folder);  // their recovery needs threads
    const pid_t dead = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
    const Transcript stored = h.addStored("Interview", 1000);
    const auto leftover = h.folder(stored.id) / (".audio.m4a." + std::to_string(dead) + "-1.part");
    std::ofstream(leftover) << "half an export";

    AppServices services = h.services();
    services.libraryLoad = std::make_shared<LibraryLoad>(h.root());
    std::vector<std::thread::id> begun;
    int madeWhenBegun = -1;
    services.libraryLoad->onTake([&] {
        begun.push_back(std::this_thread::get_id());
        madeWhenBegun = threadsMade.load();
    });
    AppModel& model = h.make(std::move(services));
    EXPECT_EQ(threadsMade.load(), madeWhenBegun) << "the model made a thread after the take had begun";
    EXPECT_EQ(begun, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(model.transcripts().size(), 81u);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(leftover) && model.runningWorkers() == 0; }, 30s))
        << "a dead writer's partial file stayed";
}

}  // namespace
}  // namespace quillora
