/*
 * Maps speakers and sources to fixed words and back, and derives plain text, word counts and
 * hashes from segments. The stored words and the functions that parse them must change together,
 * since transcripts are written with the one and read back with the other. The labels put before
 * segments in plain text are separate from both.
 */
#include "core/transcript.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quillora {

std::string_view storedWord(Speaker s) { return s == Speaker::me ? "me" : "others"; }

std::string_view storedWord(SourceKind k) {
    switch (k) {
        case SourceKind::recording: return "recording";
        case SourceKind::meeting: return "meeting";
        case SourceKind::imported: return "imported";
    }
    // Reached only by a value outside the enumerators, which is then stored as imported.
    return "imported";
}

std::string_view label(Speaker s) { return s == Speaker::me ? "Me" : "Others"; }

std::optional<Speaker> speakerFromWord(std::string_view word) {
    if (word == "me") return Speaker::me;
    if (word == "others") return Speaker::others;
    return std::nullopt;
}

std::optional<SourceKind> sourceKindFromWord(std::string_view word) {
    if (word == "recording") return SourceKind::recording;
    if (word == "meeting") return SourceKind::meeting;
    if (word == "imported") return SourceKind::imported;
    return std::nullopt;
}

std::size_t countWords(std::string_view utf8) {
    std::size_t words = 0;
    bool inWord = false;
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // An ill-formed byte is not white space: it belongs to a word.
        bool space = c >= 0 && u_isUWhiteSpace(c);
        // Counts at the first character of a run, so "a  b" gives 2.
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

std::string Transcript::plainText() const {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out.push_back('\n');
        const auto& seg = segments[i];
        if (seg.speaker) {
            out += label(*seg.speaker);
            out += ": ";
        }
        out += seg.text;
    }
    return out;
}

std::size_t Transcript::wordCount() const {
    std::size_t n = 0;
    // Each segment is counted alone, so a word never runs across two, and speaker labels add
    // nothing.
    for (const auto& seg : segments) n += countWords(seg.text);
    return n;
}

}  // namespace quillora

// Mixes in every field that equality compares, so equal segments hash alike.
std::size_t std::hash<quillora::Segment>::operator()(const quillora::Segment& s) const noexcept {
    std::size_t h = std::hash<quillora::Uuid>{}(s.id);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<double>{}(s.start));
    mix(std::hash<double>{}(s.end));
    mix(std::hash<std::string>{}(s.text));
    // No speaker mixes in 0, me 1 and others 2, which keeps the three apart.
    mix(s.speaker ? static_cast<std::size_t>(*s.speaker) + 1 : 0);
    return h;
}
