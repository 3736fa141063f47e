#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech_recognizer.h"

// PocketSphinx writes lower-case words without punctuation; this gives its results the shape
// the rest of the system expects of a recogniser: sentences that start with a capital and end
// with a full stop where the speaker paused.
namespace quillora::speech::SpeechFormatter {

// A silence at least this long between two words ends a sentence.
inline constexpr double sentencePause = 0.5;

// The decoder's word as shown: "<s>", "</s>", "<sil>" and fillers ("[NOISE]", "++UH++") give
// an empty text; a pronunciation variant mark ("word(2)") is removed.
std::string cleanWord(std::string_view decoderWord);

// Formats a final result (words in time order, already cleaned, none empty): a capital at the
// start and after every full stop, "I" for the English pronoun, a full stop after a word
// followed by a pause of sentencePause or more and after the last word.
std::vector<TranscriptionSegment> format(std::vector<TranscriptionSegment> words, std::string_view localeID);

// Formats a not-yet-final text (space-separated decoder words): cleaned words, a capital at the
// start, "I" for the pronoun; no full stops, as the pauses are not known yet.
std::string formatPartial(std::string_view hypothesis, std::string_view localeID);

// The words joined by single spaces.
std::string join(const std::vector<TranscriptionSegment>& words);

}  // namespace quillora::speech::SpeechFormatter
