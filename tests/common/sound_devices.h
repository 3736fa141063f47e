#pragma once
// Small helpers for tests against the private sound server (tests/sound-server.sh names its
// devices): play into a sink, keep a sink running, switch defaults, load and unload modules.
// Call test::useTestSoundServer() first so the children reach the same server.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillora::test {

namespace sound {
inline const std::string output = "quillora_null";       // the default output
inline const std::string room = "quillora_room";         // what the default microphone hears
inline const std::string microphone = "quillora_mic";    // the default source
inline const std::string usbOutput = "quillora_usb";     // 44.1 kHz stereo
inline const std::string usbMicrophone = "quillora_usb_mic";
inline const std::string otherOutput = "quillora_other";  // a second output to switch to
// The speech sample for word checks: 16 kHz 16-bit mono raw, "go forward ten meters".
inline const std::string speech = "/usr/share/pocketsphinx/test/data/goforward.raw";
}  // namespace sound

// How strongly a tone of `hz` sounds in `n` samples at 48 kHz (its amplitude).
inline double toneLevel(const float* s, std::size_t n, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
        re += s[i] * std::cos(2 * M_PI * hz * double(i) / 48000);
        im += s[i] * std::sin(2 * M_PI * hz * double(i) / 48000);
    }
    return n == 0 ? 0 : 2 * std::sqrt(re * re + im * im) / double(n);
}

// Runs a shell command quietly; its exit status.
inline int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A shell command's standard output (trailing new line removed).
inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
        pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A child process, ended (SIGTERM, then waited for) by its id when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0; }
    // Waits for the child to finish by itself; its exit status (-1 when it did not start).
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Idle null sinks run at about 2 s latency and render up to that far ahead; a stream of silence
// into each sink involved keeps it running at a low latency, so timing checks see what a running
// device does. The constructor waits until what was rendered ahead while idle has passed.
class RunningSinks {
public:
    explicit RunningSinks(const std::vector<std::string>& sinks) {
        for (const auto& sink : sinks)
            children_.push_back(std::make_unique<Child>(std::vector<std::string>{
                "pacat", "--playback", "--device=" + sink, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                "--latency-msec=20", "/dev/zero"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }

private:
    std::vector<std::unique_ptr<Child>> children_;
};

// Plays a sound file (any format paplay reads) into `sink`; returns when it has been played.
inline int playFile(const std::filesystem::path& file, const std::string& sink) {
    return shell("paplay --device=" + sink + " '" + file.string() + "'");
}

// Plays raw 16 kHz 16-bit mono speech (the speech sample) into `sink`, in the background.
inline std::vector<std::string> rawSpeechCommand(const std::string& sink, const std::string& file = sound::speech) {
    return {"pacat", "--playback", "--device=" + sink, "--raw", "--format=s16le", "--rate=16000", "--channels=1", file};
}

// A sine tone of `hz` at `amplitude` for `seconds` as a 48 kHz WAV file (ffmpeg).
inline bool makeTone(const std::filesystem::path& file, double hz, double seconds, double amplitude = 0.5) {
    return shell("ffmpeg -nostdin -y -v error -f lavfi -i 'aevalsrc=" + std::to_string(amplitude) + "*sin(" +
                 std::to_string(hz) + "*2*PI*t):s=48000:d=" + std::to_string(seconds) + "' '" + file.string() + "'") == 0;
}

inline bool setDefaultSink(const std::string& name) { return shell("pactl set-default-sink " + name) == 0; }
inline bool setDefaultSource(const std::string& name) { return shell("pactl set-default-source " + name) == 0; }
inline std::string defaultSink() { return output("pactl get-default-sink"); }
inline std::string defaultSource() { return output("pactl get-default-source"); }

// Loads a module (e.g. "module-null-sink sink_name=x"); its index, or -1.
inline int loadModule(const std::string& arguments) {
    const std::string index = output("pactl load-module " + arguments + " 2>/dev/null");
    return index.empty() ? -1 : std::atoi(index.c_str());
}
inline bool unloadModule(int index) { return index >= 0 && shell("pactl unload-module " + std::to_string(index)) == 0; }

// Ends a client's record stream as the server does when its device goes away (pactl cannot).
inline bool killSourceOutput(const std::string& index) { return shell("pacmd kill-source-output " + index) == 0; }
// The index of this process's record stream (the first made by a client, not by a module).
inline std::string clientSourceOutput() {
    return output("pactl list short source-outputs | awk '$3 != \"-\" {print $1; exit}'");
}

// Whether a client's record stream (not a module's) records from `source` now.
inline bool clientRecordsFrom(const std::string& source) {
    const std::string index = output("pactl list short sources | awk -v s='" + source + "' '$2 == s {print $1; exit}'");
    return !index.empty() &&
           !output("pactl list short source-outputs | awk -v i='" + index + "' '$2 == i && $3 != \"-\" {print $1; exit}'").empty();
}

// How far ahead an output has rendered (its latency as the server reports it), in seconds; -1
// when the server does not say. An idle null output renders up to 2 s ahead.
inline double renderedAhead(const std::string& sink) {
    const std::string text = output("pactl list sinks | awk -v s='" + sink +
                                    "' '$1 == \"Name:\" {on = $2 == s} on && $1 == \"Latency:\" {print $2; exit}'");
    return text.empty() ? -1 : std::atof(text.c_str()) / 1e6;
}

// Puts the server's defaults back as tests/sound-server.sh left them.
inline void restoreDefaults() {
    setDefaultSink(sound::output);
    setDefaultSource(sound::microphone);
}

// Modules loaded on the server, unloaded (the defaults put back first) however the test ends.
struct LoadedModules {
    std::vector<int> loaded;
    int load(const std::string& arguments) { return loaded.emplace_back(loadModule(arguments)); }
    ~LoadedModules() {
        restoreDefaults();
        for (auto i = loaded.rbegin(); i != loaded.rend(); ++i) unloadModule(*i);
    }
};

// Polls `done` every 10 ms until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quillora::test
