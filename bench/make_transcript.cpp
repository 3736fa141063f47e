// make-transcript --out FILE.json [--segments N] [--hours H]: a long meeting transcript to export.
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "command.h"
#include "core/transcript_json.h"

namespace quillora::bench {
namespace {

int makeTranscript(const Args& args) {
    long long segments = args.number("--segments", 2000);
    double hours = args.real("--hours", 3);
    std::string outPath = args.value("--out", "transcript.json");
    const char* words[] = {"budget", "the",  "plan",    "we",     "should", "review", "next",  "quarter", "team",
                           "and",    "ship", "release", "before", "Friday", "costs",  "agreed", "on",     "numbers"};
    Transcript t;
    t.title = "Quarterly planning meeting";
    t.created = Date::now();
    t.duration = hours * 3600;
    t.source = SourceKind::meeting;
    double step = segments > 0 ? t.duration / static_cast<double>(segments) : 0;
    for (long long i = 0; i < segments; ++i) {
        Segment s;
        s.start = static_cast<double>(i) * step;
        s.end = s.start + step * 0.9;
        std::size_t length = 8 + static_cast<std::size_t>(i * 7 % 23);
        for (std::size_t w = 0; w < length; ++w) {
            if (w) s.text += ' ';
            s.text += words[(static_cast<std::size_t>(i) * 5 + w * 3) % std::size(words)];
        }
        s.text += '.';
        s.speaker = i % 3 == 0 ? Speaker::others : Speaker::me;
        t.segments.push_back(std::move(s));
    }
    std::ofstream(outPath, std::ios::binary) << TranscriptJson::write(t);
    std::cout << nlohmann::json{{"segments", segments}, {"seconds", t.duration}, {"out", outPath}}.dump() << std::endl;
    return 0;
}

const Registrar registrar("make-transcript", "make-transcript --out FILE.json [--segments N] [--hours H]",
                          makeTranscript);

}  // namespace
}  // namespace quillora::bench
