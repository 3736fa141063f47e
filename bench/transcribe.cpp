// transcribe FILE [--lang en-US] [--threads N]: the file path of a transcription job with the
// older recogniser; one line per segment, then the totals.
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "command.h"
#include "engine/audio_tools.h"
#include "engine/legacy_engine.h"

namespace quillora::bench {
namespace {

// Returns 2 without FILE and 0 once the totals are out. The length is read before the clock
// starts, so "ms" covers transcribeFile() alone and neither the probe nor the printing.
int transcribe(const Args& args) {
    if (args.positional().empty()) {
        std::cerr << "transcribe FILE [--lang en-US] [--threads N]\n";
        return 2;
    }
    const std::string file = args.positional().front();
    LegacyEngine::Options options;
    options.threads = static_cast<unsigned>(args.number("--threads", 0));
    const double audio = AudioTools::duration(file);

    auto started = std::chrono::steady_clock::now();
    auto segments = LegacyEngine::transcribeFile(file, args.value("--lang", "en-US"), std::nullopt, {}, {}, options);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

    // Only the space character parts words, so "a  b" counts two and a tab or line break would not
    // split one. The flag starts afresh with each segment, so words on both sides of a segment
    // border count separately.
    std::size_t words = 0;
    for (const auto& s : segments) {
        nlohmann::json line{{"start", s.start}, {"end", s.end}, {"text", s.text}, {"speaker", nullptr}};
        std::cout << line.dump() << "\n";
        bool inWord = false;
        for (char c : s.text) {
            bool space = c == ' ';
            if (!space && !inWord) ++words;
            inWord = !space;
        }
    }
    // "rtf" is processing time over sound time: 30 s of work on 60 s of sound gives 0.5. A length
    // of zero gives 0 instead of a division by zero.
    nlohmann::json total{{"audio_s", audio},
                         {"ms", ms},
                         {"rtf", audio > 0 ? ms / 1000.0 / audio : 0.0},
                         {"segments", segments.size()},
                         {"words", words}};
    std::cout << total.dump() << std::endl;
    return 0;
}

const Registrar registrar("transcribe", "transcribe FILE [--lang en-US] [--threads N]", transcribe);

}  // namespace
}  // namespace quillora::bench
