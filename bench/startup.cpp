// startup: the application's start on a library, as the user waits for it (the real executable,
// offscreen), the bare read of the same library for comparison, and the cost of an edit and a
// save on a large transcript.
#include <QGuiApplication>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/app_model.h"
#include "command.h"
#include "core/library_store.h"

extern char** environ;

namespace quillora::bench {
namespace {

using Clock = std::chrono::steady_clock;

double round2(double v) { return std::round(v * 100) / 100; }
double msSince(Clock::time_point begin) { return std::chrono::duration<double, std::milli>(Clock::now() - begin).count(); }

double vmRssMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        std::string rest;
        std::getline(status, rest);
    }
    return 0;
}

double rssMb() { return vmRssMb(::getpid()); }

// The processor time the main thread of `pid` has had: on a busy machine a steadier figure of
// its work than the time on the clock (which includes its waits for a processor).
double mainThreadCpuMs(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    return ns / 1e6;
}

// The shared objects `pid` has mapped: each was loaded and relocated before it could be used.
int sharedObjects(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string file = line.substr(slash);
        if (file.find(".so") != std::string::npos) files.insert(file);
    }
    return static_cast<int>(files.size());
}

// In a fresh process: the bare read of the library (nothing else made yet, as in the application's
// own start), then the model over it, an edit and a save.
nlohmann::json measureInProcess(const std::string& root) {
    nlohmann::json line;
    {
        const double rssBare = rssMb();
        const auto begin = Clock::now();
        LibraryStore store{std::filesystem::path(root)};
        const auto all = store.loadAll();
        const auto unfinished = store.unfinishedFolders();
        line["load_ms"] = round2(msSince(begin));
        line["bare_load_mb"] = round2(rssMb() - rssBare);
    }

    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "quillora-bench";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const double rssBefore = rssMb();
    AppServices services = AppServices::defaults();
    services.libraryRoot = root;
    auto model = std::make_unique<AppModel>(std::move(services));
    line["model_mb"] = round2(rssMb() - rssBefore);

    std::size_t segments = 0;
    const Transcript* big = nullptr;
    for (const auto& t : model->transcripts()) {
        segments += t.segments.size();
        if (!big || t.segments.size() > big->segments.size()) big = &t;
    }
    line["segments"] = segments;

    double updateUs = 0, saveMs = 0;
    if (big) {
        const QString id = QString::fromStdString(big->id.text());
        const std::string title = big->title;
        constexpr int kEdits = 1000;
        auto begin = Clock::now();
        for (int i = 0; i < kEdits; ++i) model->setTitle(id, QString::fromStdString(title + " " + std::to_string(i)));
        updateUs = msSince(begin) * 1000.0 / kEdits;
        model->setTitle(id, QString::fromStdString(title));
        begin = Clock::now();
        model->saveNow(id);
        saveMs = msSince(begin);
    }
    line["update_us"] = round2(updateUs);
    line["save_ms"] = round2(saveMs);
    model.reset();  // its workers are joined before the application goes
    return line;
}


struct Child {
    pid_t pid = 0;
    int output = -1;  // what it writes to `stream`, read here
};

Child spawn(const std::string& program, std::vector<std::string> args, int stream) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], stream);
    std::vector<char*> argv;
    args.insert(args.begin(), program);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    const int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("could not start " + program);
    }
    child.output = fds[0];
    return child;
}

// Reads the child's next line as it is written (bounded wait as a guard only).
std::optional<std::string> nextLine(int fd, std::string& pending) {
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool exitedCleanly(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The real executable on the library, offscreen: each step timed from the moment it was started
// to the moment its line arrives ("quillora.start" log lines, written as each step ends).
nlohmann::json measureApplication(const std::string& app, const std::string& root) {
    ::setenv("QUILLORA_LIBRARY", root.c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("QT_QUICK_BACKEND")) ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_LOGGING_RULES", "quillora.start.info=true", 1);
    const auto begin = Clock::now();
    const Child child = spawn(app, {}, STDERR_FILENO);
    nlohmann::json line;
    std::string pending;
    const std::string prefix = "quillora.start: ";
    while (const auto text = nextLine(child.output, pending)) {
        if (text->rfind(prefix, 0) != 0) continue;
        const double at = msSince(begin);
        std::istringstream words(text->substr(prefix.size()));
        std::string step;
        words >> step;
        if (step == "application") {
            line["app_ms"] = round2(at);
        } else if (step == "model") {
            int rows = 0;
            words >> rows;
            line["ready_ms"] = round2(at);
            line["transcripts"] = rows;
            line["libraries_at_ready"] = sharedObjects(child.pid);
            line["main_cpu_ms_at_ready"] = round2(mainThreadCpuMs(child.pid));
        } else if (step == "frame") {
            line["frame_ms"] = round2(at);
            line["rss_mb"] = round2(vmRssMb(child.pid));
            break;
        }
    }
    ::kill(child.pid, SIGTERM);
    while (nextLine(child.output, pending)) {
    }
    ::close(child.output);
    if (!exitedCleanly(child.pid)) throw std::runtime_error("the application did not end cleanly");
    if (!line.contains("frame_ms") || !line.contains("ready_ms")) throw std::runtime_error("the application never showed its window");
    line["construct_ms"] = round2(line["ready_ms"].get<double>() - line["app_ms"].get<double>());
    return line;
}

std::optional<nlohmann::json> measureBareRead(const std::string& root) {
    const Child self = spawn("/proc/self/exe", {"startup", "--root", root, "--in-process"}, STDOUT_FILENO);
    std::string pending;
    const auto measured = nextLine(self.output, pending);
    ::close(self.output);
    if (!exitedCleanly(self.pid) || !measured) return std::nullopt;
    return nlohmann::json::parse(*measured);
}

int startup(const Args& args) {
    const auto root = args.value("--root");
    if (!root) throw std::runtime_error("startup needs --root DIR");
    if (args.has("--in-process")) {
        std::cout << measureInProcess(*root).dump() << std::endl;
        return 0;
    }
    const std::string app = args.value("--app", QUILLORA_EXECUTABLE);
    const long long repeat = std::max(1LL, args.number("--repeat", 1));
    // The start and the bare read are compared, so both are taken alike. After the machine has
    // idled a while the library's files and Qt's libraries may have left the page cache (some
    // kernels page out file pages nobody read for seconds), and whichever comes first reads them
    // from disk again: the bare read alone then took 270-290 ms against 90-110. By default one
    // unreported start and read warm the cache first; with --idle S each measured step instead
    // follows S seconds of rest, so both are taken cold.
    const double idle = args.real("--idle", 0);
    const auto rest = [idle] {
        if (idle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    };
    if (idle <= 0) {
        measureApplication(app, *root);
        if (!measureBareRead(*root)) return 1;
    }
    // Each run in fresh processes: a start is only a start once.
    for (long long r = 0; r < repeat; ++r) {
        rest();
        nlohmann::json line = measureApplication(app, *root);
        rest();
        const auto measured = measureBareRead(*root);
        if (!measured) return 1;
        line.update(*measured);
        line["cores"] = std::thread::hardware_concurrency();
        if (idle > 0) line["idle_s"] = idle;
        std::cout << line.dump() << std::endl;
    }
    return 0;
}

const Registrar registrar("startup", "startup --root DIR [--repeat R] [--idle S] [--app QUILLORA]", startup);

}  // namespace
}  // namespace quillora::bench
