// Audio benchmarks: import, mix and read of long files.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "command.h"
#include "engine/audio_tools.h"

namespace quillora::bench {
namespace {

// Three subcommands that each time one AudioTools call and print the outcome as a JSON line. Each
// function first checks its words and returns 2 with a usage line if one is missing, then takes a
// steady-clock start that the shared helper turns into milliseconds. Only import catches
// exceptions itself; what the other two throw travels up to main. The static Registrar objects at
// the end make the functions reachable by name.
double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int import(const Args& args) {
    if (args.positional().empty() || !args.value("--out")) {
        std::cerr << "usage: import FILE --out DIR\n";
        return 2;
    }
    const std::filesystem::path dir = *args.value("--out");
    std::filesystem::create_directories(dir);
    const auto start = std::chrono::steady_clock::now();
    try {
        const auto result = AudioTools::importAudio(args.positional()[0], dir / "audio.m4a");
        // Taken before the JSON is built, so formatting and printing are not counted.
        const double ms = msSince(start);
        std::cout << nlohmann::json{{"duration", result.duration}, {"file", result.file.string()}, {"ms", ms}}.dump()
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

int mix(const Args& args) {
    if (args.positional().size() < 2 || !args.value("--out")) {
        std::cerr << "usage: mix A B --offset S --out FILE\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    // A negative offset such as -1.5 arrives here as a value, because Args takes only words
    // starting with two dashes as flags.
    AudioTools::mix(args.positional()[0], args.positional()[1], args.real("--offset", 0), *args.value("--out"));
    std::cout << nlohmann::json{{"ms", msSince(start)}}.dump() << std::endl;
    return 0;
}

int read(const Args& args) {
    if (args.positional().empty()) {
        std::cerr << "usage: read FILE --rate 16000\n";
        return 2;
    }
    const audio::AudioFormat as{audio::SampleKind::float32, args.real("--rate", 16000), 1, false};
    std::uint64_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    const double seconds =
        AudioTools::read(args.positional()[0], as, [&](const audio::PcmBuffer& b, double) { frames += b.frameLength(); });
    const double ms = msSince(start);
    // An hour of audio read in 2000 ms gives 3600 / 2 = 1800 times real time.
    std::cout << nlohmann::json{{"audio_s", seconds}, {"ms", ms}, {"x_realtime", seconds / (ms / 1000.0)}}.dump()
              << std::endl;
    // A file that yields no frames counts as a failure, although its JSON line has been printed by
    // then.
    return frames > 0 ? 0 : 1;
}

const Registrar importCommand("import", "import FILE --out DIR", import);
const Registrar mixCommand("mix", "mix A B --offset S --out FILE", mix);
const Registrar readCommand("read", "read FILE --rate 16000", read);

}  // namespace
}  // namespace quillora::bench
