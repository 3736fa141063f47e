#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/transcript.h"

namespace quillora {

// A transcript holds a number that JSON cannot carry (not a number, or infinite).
class NonFiniteNumberError : public Error {
public:
    NonFiniteNumberError();
};

// The stored form of a transcript ("transcript.json").
namespace TranscriptJson {

// Pretty-printed, members sorted by name, "/" escaped as "\/". Throws NonFiniteNumberError.
std::string write(const Transcript& transcript);

// Lenient read: every member falls back to its default when missing or unreadable (a number that
// is out of range counts as unreadable; an unreadable segment is dropped alone). None only when
// the text is not one JSON object or "id" is missing or unreadable.
std::optional<Transcript> read(std::string_view json);

}  // namespace TranscriptJson

// Reads many transcripts with one reusable parser (one reader per thread).
class TranscriptReader {
public:
    // Bytes a buffer must have readable beyond its text for `readPadded`.
    static const std::size_t kPadding;

    TranscriptReader();
    ~TranscriptReader();
    TranscriptReader(const TranscriptReader&) = delete;
    TranscriptReader& operator=(const TranscriptReader&) = delete;

    std::optional<Transcript> read(std::string_view json);
    // `data` must stay readable for `length + kPadding` bytes.
    std::optional<Transcript> readPadded(const char* data, std::size_t length);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora
