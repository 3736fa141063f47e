#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/model_copy.h"

namespace fs = std::filesystem;
using namespace quillora::speech;

namespace {

struct Scratch {
    fs::path root;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quillora-copies-test-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// A small model in the shape of a real one (the copy does not look inside the files).
SpeechModel makeModel(const fs::path& folder) {
    SpeechModel m{"en-US", folder, folder / "acoustic", folder / "model.lm.bin", folder / "words.dict"};
    fs::create_directories(m.acousticModel);
    for (const char* f : {"mdef", "means", "variances", "feat.params"})
        std::ofstream(m.acousticModel / f) << "acoustic " << f << "\n";
    std::ofstream(m.languageModel) << "language model\n";
    std::ofstream(m.dictionary) << "hello HH AH L OW\n";
    return m;
}

// The copies and leftovers in a language's folder (the lock file aside).
std::set<std::string> entries(const fs::path& cache) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache / "en-US", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != ".lock") out.insert(it->path().filename().string());
    return out;
}

std::uintmax_t diskUse(const fs::path& cache) {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
}

// A child process that takes a copy (running `check` if it has to make one), says so on a
// pipe with one byte and then waits to be killed. `beforeCheck`: says so before checking and
// then hangs in the check, to be killed half-way.
pid_t holder(const fs::path& cache, const SpeechModel& model, bool hangInCheck, int& readEnd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto copy = ModelCopy::obtain(cache, model, stampsOf(model), [&](const SpeechModel&) {
            if (hangInCheck) {
                char c = 'c';
                (void)!::write(fds[1], &c, 1);
                for (;;) ::pause();
            }
            return true;
        });
        char c = copy ? 'y' : 'n';
        (void)!::write(fds[1], &c, 1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    readEnd = fds[0];
    return pid;
}

char awaitByte(int fd) {
    char c = 0;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

void kill9(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(ModelCopy, ACheckedCopyIsReusedUntilTheModelChanges) {
    Scratch s;
    const auto model = makeModel(s.root / "model");
    const fs::path cache = s.root / "cache";
    int checks = 0;
    const auto check = [&](const SpeechModel& copy) {
        ++checks;
        // The check sees the copy, not the user's files.
        EXPECT_NE(copy.languageModel, model.languageModel);
        EXPECT_TRUE(fs::exists(copy.languageModel));
        return true;
    };

    auto first = ModelCopy::obtain(cache, model, stampsOf(model), check);
    ASSERT_TRUE(first);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(first->intact());
    EXPECT_EQ(first->folder().parent_path(), cache / "en-US");
    const fs::path folder = first->folder();
    first.reset();
    EXPECT_TRUE(fs::exists(folder)) << "kept for the next run";

    // Another run: the same copy, not checked again.
    auto again = ModelCopy::obtain(cache, model, stampsOf(model), check);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->folder(), folder);
    EXPECT_EQ(checks, 1);

    // The model changes on disk: a new copy, checked; the old one goes once nobody uses it.
    std::ofstream(model.dictionary, std::ios::app) << "world W ER L D\n";
    auto changed = ModelCopy::obtain(cache, model, stampsOf(model), check);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->folder(), folder);
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(fs::exists(folder)) << "still read by a decoder here";
    again.reset();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(entries(cache), std::set<std::string>{changed->folder().filename().string()});
}

TEST(ModelCopy, DamagedCopiesAndFailedChecksAreNeverUsed) {
    Scratch s;
    const auto model = makeModel(s.root / "model");
    const fs::path cache = s.root / "cache";
    int checks = 0;
    const auto pass = [&](const SpeechModel&) { return ++checks, true; };

    // A model that fails its check leaves nothing behind.
    EXPECT_FALSE(ModelCopy::obtain(cache, model, stampsOf(model), [](const SpeechModel&) { return false; }));
    EXPECT_TRUE(entries(cache).empty());

    // A copy changed in the cache (by anyone) is made again and checked again.
    fs::path folder;
    {
        auto copy = ModelCopy::obtain(cache, model, stampsOf(model), pass);
        ASSERT_TRUE(copy);
        folder = copy->folder();
        std::ofstream(copy->model().dictionary, std::ios::app) << "garbage\n";
        EXPECT_FALSE(copy->intact());
    }
    auto fresh = ModelCopy::obtain(cache, model, stampsOf(model), pass);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(fresh->intact());
    EXPECT_EQ(entries(cache).size(), 1u);

    // Files that are missing, or that changed since they were stamped (a copy would be torn),
    // give no copy.
    std::ofstream(model.languageModel, std::ios::app) << "more\n";
    const auto stamped = stampsOf(model);
    std::ofstream(model.languageModel, std::ios::app) << "and more\n";
    EXPECT_FALSE(ModelCopy::obtain(cache, model, stamped, pass));
    EXPECT_EQ(checks, 2);
    fs::remove(model.dictionary);
    EXPECT_FALSE(ModelCopy::obtain(cache, model, stampsOf(model), pass));
}

TEST(ModelCopy, KilledProcessesLeaveTheCacheBounded) {
    Scratch s;
    const auto model = makeModel(s.root / "model");
    const fs::path cache = s.root / "cache";

    // A process killed while it checks a new copy: its half-made copy is removed by the next.
    int fd = -1;
    pid_t pid = holder(cache, model, true, fd);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(awaitByte(fd), 'c');
    ::close(fd);
    kill9(pid);
    ASSERT_EQ(entries(cache).size(), 1u);
    EXPECT_EQ(entries(cache).begin()->rfind(".tmp-", 0), 0u);

    // Processes killed while they use the copy: it stays, one copy for all of them.
    std::vector<pid_t> killed;
    for (int i = 0; i < 3; ++i) {
        pid = holder(cache, model, false, fd);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(awaitByte(fd), 'y');
        ::close(fd);
        killed.push_back(pid);
    }
    for (pid_t p : killed) kill9(p);
    const auto kept = entries(cache);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept.begin()->rfind(".tmp-", 0), 0u);
    const auto use = diskUse(cache);

    // After many more kills the cache holds no more than that one copy.
    for (int i = 0; i < 5; ++i) {
        pid = holder(cache, model, i % 2 == 0, fd);
        ASSERT_GT(pid, 0);
        awaitByte(fd);
        ::close(fd);
        kill9(pid);
    }
    int checks = 0;
    auto copy = ModelCopy::obtain(cache, model, stampsOf(model), [&](const SpeechModel&) { return ++checks, true; });
    ASSERT_TRUE(copy);
    EXPECT_EQ(checks, 0) << "the copy of the killed processes is reused";
    EXPECT_EQ(entries(cache), kept);
    EXPECT_EQ(diskUse(cache), use);
}

TEST(ModelCopy, ACopyInUseByAnotherProcessIsNotRemoved) {
    Scratch s;
    const auto model = makeModel(s.root / "model");
    const fs::path cache = s.root / "cache";
    int fd = -1;
    const pid_t pid = holder(cache, model, false, fd);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(awaitByte(fd), 'y');
    ::close(fd);
    const auto old = entries(cache);
    ASSERT_EQ(old.size(), 1u);

    // The model changes while the other process still reads its copy: a new copy is made
    // beside it; the old one is removed only once that process has gone.
    std::ofstream(model.languageModel, std::ios::app) << "changed\n";
    const auto pass = [](const SpeechModel&) { return true; };
    auto copy = ModelCopy::obtain(cache, model, stampsOf(model), pass);
    ASSERT_TRUE(copy);
    EXPECT_EQ(entries(cache).size(), 2u);
    EXPECT_TRUE(entries(cache).count(*old.begin()));
    kill9(pid);
    copy.reset();
    copy = ModelCopy::obtain(cache, model, stampsOf(model), pass);
    ASSERT_TRUE(copy);
    EXPECT_EQ(entries(cache), std::set<std::string>{copy->folder().filename().string()});
}

TEST(ModelCopy, ProcessesStartingTogetherMakeOneCopy) {
    Scratch s;
    const auto model = makeModel(s.root / "model");
    const fs::path cache = s.root / "cache";
    const fs::path checks = s.root / "checks";
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto copy = ModelCopy::obtain(cache, model, stampsOf(model), [&](const SpeechModel&) {
                std::ofstream(checks, std::ios::app) << "x";
                return true;
            });
            _exit(copy && copy->intact() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(fs::file_size(checks), 1u);
    EXPECT_EQ(entries(cache).size(), 1u);
}

TEST(ModelCopy, TheCacheFollowsTheUsersCacheFolder) {
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::string kept = old ? old : "";
    ::setenv("XDG_CACHE_HOME", "/somewhere/cache", 1);
    EXPECT_EQ(ModelCopy::defaultCache(), fs::path("/somewhere/cache/Quillora/SpeechModels"));
    ::unsetenv("XDG_CACHE_HOME");
    if (const char* home = std::getenv("HOME"); home && *home) {
        EXPECT_EQ(ModelCopy::defaultCache(), fs::path(home) / ".cache/Quillora/SpeechModels");
    }
    if (old) ::setenv("XDG_CACHE_HOME", kept.c_str(), 1);
}
