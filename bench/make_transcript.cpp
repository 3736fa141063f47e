// make-transcript --out FILE.json [--segments N] [--hours H]: a long meeting transcript to export.
// With --long KIND --chars N: one very long stretch of text instead, the hard case for the PDF layout:
// "words" ("word " repeated), "letters" (one unbroken run), "accents" ("e" and combining accents)
// as the only segment, or "title" (an unbroken title above no segments).
#include <algorithm>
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
    if (auto kind = args.value("--long")) {
        auto chars = static_cast<std::size_t>(std::max(1LL, args.number("--chars", 100000)));
        std::string text;
        if (*kind == "words") {
            while (text.size() < chars) text += "word ";
            text.resize(chars);
        } else if (*kind == "letters" || *kind == "title") {
            text.assign(chars, 'x');
        } else if (*kind == "accents") {
            text = "e";
            for (std::size_t i = 1; i < chars; ++i) text += "\u0301";  // two bytes, one character each
        } else {
            throw std::runtime_error("unknown --long kind: " + *kind);
        }
        t.created = Date::now();
        t.duration = 60;
        if (*kind == "title") {
            t.title = std::move(text);
        } else {
            Segment s;
            s.end = 60;
            s.text = std::move(text);
            t.segments.push_back(std::move(s));
        }
        std::ofstream(outPath, std::ios::binary) << TranscriptJson::write(t);
        std::cout << nlohmann::json{{"long", *kind}, {"chars", chars}, {"out", outPath}}.dump() << std::endl;
        return 0;
    }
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

const Registrar registrar("make-transcript", "make-transcript --out FILE.json [--segments N] [--hours H] [--long words|letters|accents|title --chars N]",
                          makeTranscript);

}  // namespace
}  // namespace quillora::bench
