#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.h"
#include "core/uuid.h"

namespace quillora {

enum class Speaker { me, others };
enum class SourceKind { recording, meeting, imported };

inline constexpr Speaker kAllSpeakers[] = {Speaker::me, Speaker::others};

std::string_view storedWord(Speaker s);
std::string_view storedWord(SourceKind k);
std::string_view label(Speaker s);  // "Me" / "Others"
std::optional<Speaker> speakerFromWord(std::string_view word);
std::optional<SourceKind> sourceKindFromWord(std::string_view word);

struct Segment {
    Uuid id = Uuid::generate();
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<Speaker> speaker;

    bool operator==(const Segment&) const = default;
};

struct Summary {
    std::string overview;
    std::vector<std::string> keyPoints;
    std::vector<std::string> actionItems;
    Date created;

    bool operator==(const Summary&) const = default;
};

struct Transcript {
    Uuid id = Uuid::generate();
    std::string title;
    Date created;
    double duration = 0;
    std::string localeID = "en-US";
    SourceKind source = SourceKind::imported;
    std::vector<Segment> segments;
    std::optional<std::string> audioFile;
    std::vector<std::string> trackFiles;
    double trackOffset = 0;
    bool needsTranscription = false;
    std::optional<Summary> summary;
    std::optional<std::string> originalName;

    // One line per segment ("Me: text" when it has a speaker), joined by "\n".
    std::string plainText() const;
    // Maximal runs of non-white-space characters (Unicode white space) over all segments.
    std::size_t wordCount() const;

    bool operator==(const Transcript&) const = default;
};

// Counts maximal runs of characters that are not Unicode white space in UTF-8 text.
std::size_t countWords(std::string_view utf8);

}  // namespace quillora

template <>
struct std::hash<quillora::Segment> {
    std::size_t operator()(const quillora::Segment& s) const noexcept;
};
