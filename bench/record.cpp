// record --seconds N [--meeting] [--live] [--level] [--folder DIR] [--play-others FILE]
//        [--play-mic FILE --mic-sink SINK] [--lang en-US] [--events "S=COMMAND;S=COMMAND"]
// Runs the real recorder against the sound server in PULSE_SERVER (or the session's) for N
// seconds, optionally playing files in a loop into the default output ("Others") and into the
// sink whose monitor is the microphone. Prints each live line as it becomes final (with
// "final_at"), then at the end each final live segment as a JSON line and one JSON line of
// figures. --events runs each shell COMMAND S seconds after the take started (a switch of
// devices, a restart of the sound server); the figures then list when silence was put in for
// sound that never came, and how much ("fills"). --level watches the level as the recording
// window does (the recorder then updates it ten times a second) and counts its updates.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <deque>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "command.h"
#include "core/uuid.h"
#include "engine/audio_tools.h"
#include "engine/legacy_live.h"
#include "engine/qt/recorder.h"
#include "platform/media_libraries.h"
#if __has_include("engine/system_audio_capture.h")
#include "engine/system_audio_capture.h"
#define QUILLORA_HAVE_CAPTURE 1
#endif

extern char** environ;

namespace quillora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double rssMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A file played in a loop in its own process group, ended with it.
class Loop {
public:
    Loop(const std::string& file, const std::string& sink) {
        std::string cmd = "while :; do paplay --latency-msec=20 ";
        if (!sink.empty()) cmd += "-d '" + sink + "' ";
        cmd += "'" + file + "' || exit 1; done";
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawnp(&pid_, "sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Loop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

// Times finish() of the transcriber it wraps.
class TimedLive final : public LiveTranscriber {
public:
    struct Figures {
        std::mutex mutex;
        std::vector<std::pair<std::string, double>> finishMs;
        std::vector<std::pair<std::string, bool>> complete;
    };
    TimedLive(std::shared_ptr<LiveTranscriber> inner, std::string name, std::shared_ptr<Figures> figures)
        : inner_(std::move(inner)), name_(std::move(name)), figures_(std::move(figures)) {}
    void prepare(const ProgressFn& progress, std::stop_token stop) override { inner_->prepare(progress, stop); }
    void append(const audio::PcmBuffer& buffer) override { inner_->append(buffer); }
    LiveResult finish() override {
        const auto t = Clock::now();
        LiveResult result = inner_->finish();
        std::lock_guard guard(figures_->mutex);
        figures_->finishMs.emplace_back(name_, ms(Clock::now() - t));
        figures_->complete.emplace_back(name_, result.complete);
        return result;
    }

private:
    std::shared_ptr<LiveTranscriber> inner_;
    std::string name_;
    std::shared_ptr<Figures> figures_;
};

// Prints each live line the moment it becomes final: {"final_at", "speaker", "start", "end",
// "text"}, times in seconds from the take's start (the first buffer of "Me"); "Others" times
// are moved onto that clock as the recorder moves them. A line that becomes final before the
// tracks' first buffers are known here waits for them.
class FinalLines {
public:
    // Main thread: the first buffer of a track, once there is one.
    void setOrigin(bool others, Clock::time_point t) {
        std::lock_guard lock(mutex_);
        if (first_[others]) return;
        first_[others] = t;
        flush();
    }
    // Any thread: the segments a track's transcriber has finished so far.
    void update(bool others, const std::vector<Segment>& segments) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (std::size_t i = printed_[others]; i < segments.size(); ++i) waiting_.push_back({others, now, segments[i]});
        printed_[others] = std::max(printed_[others], segments.size());
        flush();
    }

private:
    struct Line {
        bool others;
        Clock::time_point at;
        Segment segment;
    };
    // With `mutex_` held.
    void flush() {
        while (!waiting_.empty()) {
            const Line& l = waiting_.front();
            if (!first_[0] || (l.others && !first_[1])) return;
            const double shift = l.others ? std::max(0.0, std::chrono::duration<double>(*first_[1] - *first_[0]).count()) : 0;
            nlohmann::json line{{"final_at", std::chrono::duration<double>(l.at - *first_[0]).count()},
                                {"speaker", nullptr},
                                {"start", l.segment.start + shift},
                                {"end", l.segment.end + shift},
                                {"text", l.segment.text}};
            if (l.segment.speaker) line["speaker"] = l.segment.speaker == Speaker::me ? "me" : "others";
            std::cout << line.dump() << std::endl;
            waiting_.pop_front();
        }
    }

    std::mutex mutex_;
    std::optional<Clock::time_point> first_[2];
    std::size_t printed_[2] = {0, 0};
    std::deque<Line> waiting_;
};

int record(const Args& args) {
    const double seconds = args.real("--seconds", 10);
    const bool meeting = args.has("--meeting");
    const bool live = args.has("--live");
    const std::string lang = args.value("--lang", "en-US");
    if (meeting) {
#ifdef QUILLORA_HAVE_CAPTURE
        Recorder::systemAudioFactory = [] { return std::make_unique<SystemAudioCapture>(); };
#else
        std::cerr << "this build cannot record the computer's sound\n";
        return 2;
#endif
    }
    static int argc = 1;
    static char name[] = "quillora-bench";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    fs::path folder;
    std::optional<fs::path> temp;
    if (auto dir = args.value("--folder")) {
        folder = fs::path(*dir) / Uuid::generate().text();
    } else {
        temp = fs::temp_directory_path() / ("quillora-record-" + Uuid::generate().text());
        folder = *temp / "take";
    }

    auto figures = std::make_shared<TimedLive::Figures>();
    auto finals = std::make_shared<FinalLines>();
    Recorder::Services services;
    services.live = [live, figures, finals](const std::string& localeID, std::optional<Speaker> speaker,
                                            LiveTranscriber::UpdateFn onUpdate) -> std::shared_ptr<LiveTranscriber> {
        if (!live) return nullptr;
        auto watched = [finals, others = speaker == Speaker::others, inner = std::move(onUpdate)](
                           const std::vector<Segment>& segments, const std::string& text) {
            finals->update(others, segments);
            if (inner) inner(segments, text);
        };
        return std::make_shared<TimedLive>(std::make_shared<LegacyLive>(localeID, speaker, std::move(watched)),
                                           speaker == Speaker::others ? "others" : "me", figures);
    };
    // The tracks' exact lengths, read before they are compressed (compressed lengths go by whole
    // encoder frames).
    auto lengths = std::make_shared<std::map<std::string, double>>();
    auto lengthsLock = std::make_shared<std::mutex>();
    services.compress = [lengths, lengthsLock](const fs::path& track) {
        try {
            const double seconds = AudioTools::duration(track);
            std::lock_guard guard(*lengthsLock);
            (*lengths)[track.stem().string()] = seconds;
        } catch (const std::exception&) {
        }
        return AudioTools::compressRecording(track);
    };
    Recorder recorder(services);
    int levelUpdates = 0;
    if (args.has("--level")) QObject::connect(&recorder, &RecorderControl::levelChanged, [&] { ++levelUpdates; });
    std::vector<std::pair<double, std::string>> events;
    if (auto list = args.value("--events")) {
        std::string rest = *list;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string item = rest.substr(0, end);
            rest = end == std::string::npos ? "" : rest.substr(end + 1);
            const auto eq = item.find('=');
            if (eq == std::string::npos) continue;
            events.emplace_back(std::stod(item.substr(0, eq)), item.substr(eq + 1));
        }
    }
    // Watched only when something asks for it: a plain take's figures hold the recorder's work.
    Clock::time_point t0;  // the call of start()
    double seen[2] = {0, 0};
    nlohmann::json fills = {{"me", nlohmann::json::array()}, {"others", nlohmann::json::array()}};
    QTimer origins;
    QObject::connect(&origins, &QTimer::timeout, [&] {
        for (bool side : {false, true}) {
            const auto stats = recorder.trackStats(side);
            if (stats.firstBuffer) finals->setOrigin(side, *stats.firstBuffer);
            if (stats.filled > seen[side] + 1e-6) {
                fills[side ? "others" : "me"].push_back(
                    {std::round(std::chrono::duration<double>(Clock::now() - t0).count() * 100) / 100,
                     std::round((stats.filled - seen[side]) * 1000) / 1000});
                seen[side] = stats.filled;
            }
        }
    });
    if (live || !events.empty()) origins.start(20);

    std::optional<Loop> others, mic;
    if (auto file = args.value("--play-others")) others.emplace(*file, "");
    if (auto file = args.value("--play-mic")) mic.emplace(*file, args.value("--mic-sink", ""));

    // Runs the event loop (idle between events, so the figures are the recorder's) until `done`
    // or the time is up.
    const auto wait = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done()) loop.quit();
        });
        poll.start(20);
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        if (!done()) loop.exec();
        return done();
    };

    // The application opens FFmpeg in the background once its window is drawn, long before a
    // take; so does this, so the start figures are the recorder's own.
    try {
        audio::openMediaLibraries();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    const double rssStart = rssMb();
    t0 = Clock::now();
    std::optional<bool> started;
    recorder.start(folder, lang, meeting, [&](bool ok) { started = ok; });
    wait([&] { return started.has_value(); }, std::chrono::minutes(2));
    if (started != true) {
        std::cerr << "the recording did not start: " << recorder.error().toStdString() << "\n";
        return 1;
    }
    const auto tStarted = Clock::now();
    const double cpuStart = cpuMs();
    const int levelStart = levelUpdates;
    for (const auto& [at, command] : events)
        QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(at * 1000)), &app,
                           [command] { (void)std::system(command.c_str()); });
    {
        // The take itself: nothing to poll for, so the figures hold the recorder's work alone.
        QEventLoop take;
        QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), &take, &QEventLoop::quit);
        take.exec();
    }
    const double cpuEnd = cpuMs();
    const int levelEnd = levelUpdates;
    const double rssEnd = rssMb();

    // Frame accounting at the moment of the stop: what the clock says against what arrived.
    const auto tStop = Clock::now();
    nlohmann::json firstBuffer = nlohmann::json::object(), trackS = nlohmann::json::object(),
                   expectedS = nlohmann::json::object(), dropped = nlohmann::json::object(),
                   filledS = nlohmann::json::object();
    for (bool side : {false, true}) {
        const auto stats = recorder.trackStats(side);
        if (!stats.exists) continue;
        const std::string key = side ? "others" : "me";
        const double track = double(stats.frames) / 48000;
        trackS[key] = track;
        if (!stats.firstBuffer) {
            firstBuffer[key] = nullptr;
            expectedS[key] = 0;
            dropped[key] = 0;
            continue;
        }
        firstBuffer[key] = ms(*stats.firstBuffer - t0);
        filledS[key] = stats.filled;
        const double expected = std::chrono::duration<double>(tStop - *stats.firstBuffer).count();
        expectedS[key] = expected;
        // One buffer may be on its way; anything beyond that went missing.
        const double missing = (expected - track) * 48000 / 4096;
        dropped[key] = std::max(0.0, std::floor(missing - 1.0));
    }

    std::optional<RecorderResult> result;
    bool stopped = false;
    recorder.stop([&](std::optional<RecorderResult> r) {
        result = std::move(r);
        stopped = true;
    });
    wait([&] { return stopped; }, std::chrono::minutes(5));
    const double stopMs = ms(Clock::now() - tStop);
    others.reset();
    mic.reset();

    if (result)
        for (const auto& s : result->segments) {
            nlohmann::json line{{"speaker", nullptr}, {"start", s.start}, {"end", s.end}, {"text", s.text}};
            if (s.speaker) line["speaker"] = s.speaker == Speaker::me ? "me" : "others";
            std::cout << line.dump() << "\n";
        }
    nlohmann::json finish = nlohmann::json::object(), complete = nlohmann::json::object();
    {
        std::lock_guard guard(figures->mutex);
        for (const auto& [k, v] : figures->finishMs) finish[k] = v;
        for (const auto& [k, v] : figures->complete) complete[k] = v;
    }
    // The kept tracks' lengths: "Me" less "Others" less the offset is how far their ends differ.
    nlohmann::json finalS = nlohmann::json::object();
    {
        std::lock_guard guard(*lengthsLock);
        if (result && lengths->count("me") && lengths->count("others")) {
            const double me = lengths->at("me"), theirs = lengths->at("others");
            finalS = {{"me", me}, {"others", theirs}, {"misalign", me - theirs - result->trackOffset}};
        }
    }
    const double recorded = std::chrono::duration<double>(tStop - tStarted).count();
    nlohmann::json summary{{"start_ms", ms(tStarted - t0)},
                           {"first_buffer_ms", firstBuffer},
                           {"cpu_ms_per_s", recorded > 0 ? (cpuEnd - cpuStart) / recorded : 0},
                           {"level_updates_per_s", recorded > 0 ? (levelEnd - levelStart) / recorded : 0},
                           {"track_s", trackS},
                           {"expected_s", expectedS},
                           {"dropped_buffers", dropped},
                           {"filled_s", filledS},
                           {"track_offset", result ? result->trackOffset : 0},
                           {"final_s", finalS},
                           {"stop_ms", stopMs},
                           {"fills", fills},
                           {"finish_ms", finish},
                           {"rss_mb", {{"start", rssStart}, {"end", rssEnd}}},
                           {"complete", complete},
                           {"kept", result.has_value()},
                           {"audio_file", result ? result->audioFile : ""},
                           {"folder", result ? folder.string() : ""}};
    std::cout << summary.dump() << std::endl;
    if (temp) {
        std::error_code ec;
        fs::remove_all(*temp, ec);
    }
    return result ? 0 : 1;
}

const Registrar registrar("record",
                          "record --seconds N [--meeting] [--live] [--level] [--folder DIR] [--play-others FILE] "
                          "[--play-mic FILE --mic-sink SINK] [--lang en-US] [--events \"S=COMMAND;...\"]",
                          record);

}  // namespace
}  // namespace quillora::bench
