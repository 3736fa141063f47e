#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timed_word.h"
#include "core/transcript.h"

// Turns recognised words into sentence segments, moves and merges speakers' segment lists and
// finds the segment under a time. Stateless; safe to call from any thread.
// A "character" here is a user-perceived character (extended grapheme cluster) and all
// texts are UTF-8.
namespace quillora::Segmenter {

// A fixed set of characters; membership is by canonical equivalence.
class CharacterSet {
public:
    explicit CharacterSet(std::u32string_view members);
    // `character` is one user-perceived character in UTF-8.
    bool contains(std::string_view character) const;
    const std::vector<std::string>& members() const { return members_; }

private:
    std::vector<std::string> members_;     // UTF-8
    std::vector<std::u16string> decomposed_;  // canonical decompositions
};

// . ? ! 。 ？ ！ … ؟ ।
const CharacterSet& sentenceEnders();
// , ; : ， 、 ；
const CharacterSet& softBreaks();

// True when the text, trimmed and without closing quotes or brackets, ends in a sentence ender.
bool endsSentence(std::string_view text);
// Every run of spaces, line feeds and tabs made one space, none at either end.
std::string clean(std::string_view text);

// Sentence segments of words in time order, each with a new identifier and `speaker`.
std::vector<Segment> sentences(const std::vector<TimedWord>& words, std::optional<Speaker> speaker);
// One timed piece per sentence of `text`, sharing start..end by length.
std::vector<TimedWord> splitByText(std::string_view text, double start, double end);

// The segments moved by `by` seconds (may be negative), never before 0 and never ending before they start.
std::vector<Segment> shift(std::vector<Segment> segments, double by);
// Stable merge by start of two lists each ordered by start; ties go to `first`.
std::vector<Segment> mergeTracks(const std::vector<Segment>& first, const std::vector<Segment>& second);
// Index of the last segment starting at or before `at` (segments ordered by start); none before the first.
std::optional<std::size_t> index(double at, const std::vector<Segment>& in);

}  // namespace quillora::Segmenter
