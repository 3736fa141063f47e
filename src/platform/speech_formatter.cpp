/*
 * Gives recognised words their capitals and full stops. format() works on timed segments: a long
 * pause or the end of the list closes a sentence, and the stop it adds makes the next word a
 * sentence start. formatPartial() has no times, so it capitalises just the first word and the
 * English pronoun, and adds no stops.
 */
#include "platform/speech_formatter.h"

#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>

#include "core/locales.h"

namespace quillora::speech::SpeechFormatter {
namespace {

// The locale decides the capital: in Turkish "istanbul" becomes "İstanbul".
std::string capitalised(const std::string& word, const icu::Locale& locale) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(word);
    // Only the first letter changes: "mcdonald's" keeps its inner letters.
    s.toTitle(nullptr, locale, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE);
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The English pronoun and its contractions ("i", "i'm", "i'll", "i'd", "i've").
bool isPronounI(const std::string& word) { return word == "i" || word.rfind("i'", 0) == 0; }

struct Casing {
    icu::Locale locale;
    bool english;
    explicit Casing(std::string_view localeID)
        : locale(icu::Locale::forLanguageTag(Locales::normalize(localeID), errorSink())),
          english(Locales::language(localeID) == "en") {}
    // ICU does nothing when handed a status that already holds a failure, so it is reset for each
    // use.
    static UErrorCode& errorSink() {
        thread_local UErrorCode status;
        status = U_ZERO_ERROR;
        return status;
    }
    std::string apply(const std::string& word, bool sentenceStart) const {
        if (sentenceStart || (english && isPronounI(word))) return capitalised(word, locale);
        return word;
    }
};

bool endsWithFullStop(const std::string& word) { return !word.empty() && word.back() == '.'; }

}  // namespace

std::string cleanWord(std::string_view w) {
    // An empty result tells formatPartial() to skip the piece.
    if (w.empty() || w.front() == '<' || w.front() == '[' || w.front() == '+') return {};
    // "word(2)": the dictionary's second pronunciation of "word".
    if (w.back() == ')') {
        auto open = w.rfind('(');
        // Needs a word before the bracket and something inside: "word(2)" becomes "word", while
        // "(2)" and "word()" stay whole.
        if (open != std::string_view::npos && open > 0 && open + 2 < w.size()) {
            bool digits = true;
            for (auto i = open + 1; i + 1 < w.size(); ++i) digits = digits && w[i] >= '0' && w[i] <= '9';
            if (digits) w = w.substr(0, open);
        }
    }
    return std::string(w);
}

std::vector<TranscriptionSegment> format(std::vector<TranscriptionSegment> words, std::string_view localeID) {
    Casing casing(localeID);
    bool sentenceStart = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto& w = words[i];
        w.substring = casing.apply(w.substring, sentenceStart);
        const bool last = i + 1 == words.size();
        const double end = w.timestamp + w.duration;
        // Testing last first keeps words[i + 1] in bounds. The 1e-9 lets a pause that rounding
        // left a hair short still count.
        if (!endsWithFullStop(w.substring) && (last || words[i + 1].timestamp - end >= sentencePause - 1e-9))
            w.substring += '.';
        // Read after the stop is added; a word that came with its own stop counts too.
        sentenceStart = endsWithFullStop(w.substring);
    }
    return words;
}

std::string formatPartial(std::string_view hypothesis, std::string_view localeID) {
    Casing casing(localeID);
    std::string out;
    std::size_t pos = 0;
    while (pos < hypothesis.size()) {
        auto space = hypothesis.find(' ', pos);
        if (space == std::string_view::npos) space = hypothesis.size();
        std::string word = cleanWord(hypothesis.substr(pos, space - pos));
        pos = space + 1;
        if (word.empty()) continue;
        // Testing out, not the piece's place, keeps the capital for the first word kept: "<s>
        // hello" gives "Hello".
        word = casing.apply(word, out.empty());
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string join(const std::vector<TranscriptionSegment>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w.substring;
    }
    return out;
}

}  // namespace quillora::speech::SpeechFormatter
