// startup: the application's start on a library, as the user waits for it, and the cost of an
// edit and a save on a large transcript.
#include <QGuiApplication>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/app_model.h"
#include "app/library_load.h"
#include "command.h"
#include "process_clock.h"
#include "core/library_store.h"

extern char** environ;

namespace quillora::bench {
namespace {

using Clock = std::chrono::steady_clock;

double round2(double v) { return std::round(v * 100) / 100; }
double msSince(Clock::time_point begin) { return std::chrono::duration<double, std::milli>(Clock::now() - begin).count(); }

double rssMb() {
    std::ifstream status("/proc/self/status");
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

int once(const std::string& root) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "quillora-bench";
    char* argv[] = {name, nullptr};
    // As the application does: the library is read while the application is made.
    auto load = std::make_shared<LibraryLoad>(std::filesystem::path(root));
    QGuiApplication app(argc, argv);
    const double appMs = msSinceProcessStart();
    const double rssBefore = rssMb();

    AppServices services = AppServices::defaults();
    services.libraryRoot = root;
    services.libraryLoad = std::move(load);
    const auto constructBegin = Clock::now();
    auto model = std::make_unique<AppModel>(std::move(services));
    const double constructMs = msSince(constructBegin);
    const int rows = model->library()->rowCount();
    const double readyMs = msSinceProcessStart();
    const double rss = rssMb();

    std::size_t segments = 0;
    const Transcript* big = nullptr;
    for (const auto& t : model->transcripts()) {
        segments += t.segments.size();
        if (!big || t.segments.size() > big->segments.size()) big = &t;
    }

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

    // The bare load, in the same process, for comparison.
    const double rssBare = rssMb();
    auto begin = Clock::now();
    double loadMs = 0;
    double bareMb = 0;
    {
        LibraryStore store{std::filesystem::path(root)};
        const auto all = store.loadAll();
        const auto unfinished = store.unfinishedFolders();
        loadMs = msSince(begin);
        bareMb = rssMb() - rssBare;
    }

    nlohmann::json line = {{"transcripts", rows},
                           {"segments", segments},
                           {"ready_ms", round2(readyMs)},
                           {"app_ms", round2(appMs)},
                           {"construct_ms", round2(constructMs)},
                           {"load_ms", round2(loadMs)},
                           {"rss_mb", round2(rss)},
                           {"model_mb", round2(rss - rssBefore)},
                           {"bare_load_mb", round2(bareMb)},
                           {"update_us", round2(updateUs)},
                           {"save_ms", round2(saveMs)},
                           {"cores", std::thread::hardware_concurrency()}};
    std::cout << line.dump() << std::endl;
    model.reset();  // its workers are joined before the application goes
    return 0;
}

int startup(const Args& args) {
    const auto root = args.value("--root");
    if (!root) throw std::runtime_error("startup needs --root DIR");
    if (args.has("--once")) return once(*root);
    const long long repeat = std::max(1LL, args.number("--repeat", 1));
    // Each run in a fresh process: a start is only a start once.
    for (long long r = 0; r < repeat; ++r) {
        std::string self = "/proc/self/exe", command = "startup", rootFlag = "--root", onceFlag = "--once";
        std::string rootValue = *root;
        char* argv[] = {self.data(), command.data(), rootFlag.data(), rootValue.data(), onceFlag.data(), nullptr};
        pid_t child = 0;
        if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("could not start a run");
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}

const Registrar registrar("startup", "startup --root DIR [--repeat R]", startup);

}  // namespace
}  // namespace quillora::bench
