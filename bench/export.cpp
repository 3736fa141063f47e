// export FILE.json --format F --out PATH [--repeat N]: time one export of a stored transcript.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "command.h"
#include "core/exporter.h"
#include "core/transcript_json.h"

namespace quillora::bench {
namespace {

// Loads a stored transcript once, then renders and writes it as often as asked, and reports the
// fastest round with the output size and page count. Reading and parsing the input happen before
// the clock starts; rendering, writing and closing are inside it. Bad input, an unknown format or
// a failed write is thrown and ends up in main's handler.
int exportCommand(const Args& args) {
    if (args.positional().empty()) throw std::runtime_error("usage: export FILE.json --format F --out PATH");
    std::ifstream in(args.positional()[0], std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + args.positional()[0]);
    std::stringstream text;
    text << in.rdbuf();
    auto transcript = TranscriptJson::read(text.str());
    if (!transcript) throw std::runtime_error("not a transcript: " + args.positional()[0]);
    auto format = exportFormatFromText(args.value("--format", "txt"));
    if (!format) throw std::runtime_error("unknown format");
    std::string outPath = args.value("--out", "/dev/null");
    // At least one round runs, even for 0 or a negative count, so the figures printed below come
    // from a real export.
    long long repeat = std::max(1LL, args.number("--repeat", 1));

    double best = 0;
    std::size_t bytes = 0;
    int pages = 0;
    for (long long i = 0; i < repeat; ++i) {
        auto started = std::chrono::steady_clock::now();
        std::string data;
        // PDF takes its own path because writePdf also returns the page count; for the other
        // formats pages stays 0.
        if (*format == ExportFormat::pdf) {
            pages = Exporter::detail::writePdf(*transcript, [&data](const unsigned char* b, std::size_t n) {
                data.append(reinterpret_cast<const char*>(b), n);
                return true;
            });
        } else {
            data = Exporter::data(*transcript, *format);
        }
        std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
        out << data;
        // Closing flushes the buffered bytes, so the check that follows also notices a write that
        // fails late, such as on a full disk.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + outPath);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // The first round sets the value, since the initial 0 would win each comparison. Rounds of
        // 12.4, 11.9 and 13.0 ms leave 11.9.
        best = i == 0 ? ms : std::min(best, ms);
        bytes = data.size();
    }
    nlohmann::json result = {{"ms", std::round(best * 100) / 100}, {"bytes", bytes}, {"pages", pages}};
    std::cout << result.dump() << std::endl;
    return 0;
}

const Registrar registrar("export", "export FILE.json --format txt|md|srt|vtt|rtf|pdf --out PATH [--repeat N]",
                          exportCommand);

}  // namespace
}  // namespace quillora::bench
