/*
 * Writes transcripts as indented JSON through nlohmann::json and reads them back through
 * simdjson's on-demand parser. Reading makes one forward pass over the members, so they may come
 * in any order, unknown names are passed over and a repeated name takes its last value. Two kinds
 * of failure are kept apart: a value of the wrong kind costs only its own field, segment or
 * summary, while a structural error travels up as an error code and ends in no transcript at all.
 * A transcript without a readable id is refused too. Writing is stricter and throws on a number
 * that is not finite.
 */
#include "core/transcript_json.h"

#include <simdjson.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace quillora {

NonFiniteNumberError::NonFiniteNumberError()
    : Error("A number in the transcript is not finite, so it cannot be written.") {}

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// JSON has no form for NaN or infinity, and nlohmann::json would write null, which readNumber
// cannot take back. Throwing stops the save before any text is returned.
double finite(double value) {
    if (!std::isfinite(value)) throw NonFiniteNumberError();
    return value;
}

nlohmann::json segmentJson(const Segment& s) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = s.id.text();
    j["start"] = finite(s.start);
    j["end"] = finite(s.end);
    j["text"] = s.text;
    // The member is left out when there is no speaker; readSegment takes its absence to mean the
    // same.
    if (s.speaker) j["speaker"] = std::string(storedWord(*s.speaker));
    return j;
}

nlohmann::json summaryJson(const Summary& s) {
    nlohmann::json j = nlohmann::json::object();
    j["overview"] = s.overview;
    j["keyPoints"] = s.keyPoints;
    j["actionItems"] = s.actionItems;
    j["created"] = finite(s.created.sinceReference);
    return j;
}

// A member value read leniently: `ok` false means present but unreadable. A returned error
// is structural: the text is not JSON, so the whole transcript is unreadable.
template <typename T>
struct Read {
    T value{};
    // Stays false until a value of the right kind has been stored, so callers test it before using
    // the value.
    bool ok = false;
};

error_code readString(od::value& v, Read<std::string>& out) {
    std::string_view s;
    if (v.get_string().get(s) == SUCCESS) {
        // Copies the text, because the view points into the parser's own buffer, which the next
        // document overwrites.
        out.value.assign(s);
        out.ok = true;
    }
    // A wrong kind is reported through `ok` alone, so this returns SUCCESS either way; readNumber
    // and readBool do the same.
    return SUCCESS;
}

error_code readNumber(od::value& v, Read<double>& out) {
    double d = 0;
    // Out-of-range numbers (1e400) fail here; only finite values are ever kept.
    if (v.get_double().get(d) == SUCCESS && std::isfinite(d)) {
        out.value = d;
        out.ok = true;
    }
    return SUCCESS;
}

error_code readBool(od::value& v, Read<bool>& out) {
    bool b = false;
    if (v.get_bool().get(b) == SUCCESS) {
        out.value = b;
        out.ok = true;
    }
    return SUCCESS;
}

// Asking for the type does not consume the value, so it can still be read as a string afterwards.
bool isNull(od::value& v) {
    od::json_type type;
    return v.type().get(type) == SUCCESS && type == od::json_type::null;
}

// A list of texts: readable only when it is an array of strings.
error_code readStrings(od::value& v, Read<std::vector<std::string>>& out) {
    od::array array;
    if (v.get_array().get(array) != SUCCESS) return SUCCESS;
    bool ok = true;
    // The walk goes on after a bad element so that a structural error further along is still
    // returned. For ["a", 1, "b"] the list ends unreadable, and the value, holding only "a", must
    // not be used.
    for (auto element : array) {
        od::value item;
        if (auto e = element.get(item)) return e;
        std::string_view s;
        if (ok && item.get_string().get(s) == SUCCESS)
            out.value.emplace_back(s);
        else
            ok = false;
    }
    out.ok = ok;
    return SUCCESS;
}

// Segments are built whole: a default one would draw a random id for nothing.
error_code readSegment(od::value& v, std::optional<Segment>& out) {
    od::object object;
    if (v.get_object().get(object) != SUCCESS) return SUCCESS;
    Read<std::string> id, text, speaker;
    Read<double> start, end;
    // Starts true because a segment may lack a speaker; only a present, unusable one turns it
    // false.
    bool speakerOk = true;
    for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        od::value value;
        if (auto e = field.value().get(value)) return e;
        if (key == "id") {
            // Resetting first makes the last of repeated members decide, even when it is the
            // unreadable one. The other members here follow the same pattern.
            id = {};
            readString(value, id);
        } else if (key == "start") {
            start = {};
            readNumber(value, start);
        } else if (key == "end") {
            end = {};
            readNumber(value, end);
        } else if (key == "text") {
            text = {};
            readString(value, text);
        } else if (key == "speaker") {
            speaker = {};
            if (isNull(value)) {
                speakerOk = true;
            } else {
                readString(value, speaker);
                // A word that speakerFromWord does not know makes the whole segment unreadable
                // rather than leaving it without a speaker.
                speakerOk = speaker.ok && speakerFromWord(speaker.value).has_value();
                speaker.ok = speakerOk;
            }
        }
    }
    // Returning SUCCESS with `out` still empty tells readSegments to drop this segment and carry
    // on.
    if (!id.ok || !start.ok || !end.ok || !text.ok || !speakerOk) return SUCCESS;
    auto uuid = Uuid::parse(id.value);
    if (!uuid) return SUCCESS;
    out.emplace(Segment{*uuid, start.value, end.value, std::move(text.value),
                        speaker.ok ? speakerFromWord(speaker.value) : std::nullopt});
    return SUCCESS;
}

error_code readSegments(od::value& v, std::vector<Segment>& out) {
    od::array array;
    // Anything but an array leaves the list empty, and the transcript stays readable.
    if (v.get_array().get(array) != SUCCESS) return SUCCESS;
    for (auto element : array) {
        od::value item;
        if (auto e = element.get(item)) return e;
        std::optional<Segment> segment;
        if (auto e = readSegment(item, segment)) return e;
        // An unreadable segment is dropped alone, so a later save keeps the others.
        if (segment) out.push_back(std::move(*segment));
    }
    return SUCCESS;
}

error_code readSummary(od::value& v, Read<Summary>& out) {
    od::object object;
    if (v.get_object().get(object) != SUCCESS) return SUCCESS;
    Read<std::string> overview;
    Read<std::vector<std::string>> keyPoints, actionItems;
    Read<double> created;
    for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        od::value value;
        if (auto e = field.value().get(value)) return e;
        error_code e = SUCCESS;
        if (key == "overview") {
            overview = {};
            e = readString(value, overview);
        } else if (key == "keyPoints") {
            keyPoints = {};
            e = readStrings(value, keyPoints);
        } else if (key == "actionItems") {
            actionItems = {};
            e = readStrings(value, actionItems);
        } else if (key == "created") {
            created = {};
            e = readNumber(value, created);
        }
        if (e) return e;
    }
    // A summary is taken whole or not at all: if one of its four members is missing or unreadable,
    // the transcript is read without a summary.
    if (!overview.ok || !keyPoints.ok || !actionItems.ok || !created.ok) return SUCCESS;
    out.value = Summary{std::move(overview.value), std::move(keyPoints.value), std::move(actionItems.value),
                        Date{created.value}};
    out.ok = true;
    return SUCCESS;
}

// Member by member; a structural error makes the whole text unreadable.
error_code readTranscript(od::document& doc, std::size_t length, Transcript& t, bool& haveID) {
    od::object object;
    // A top level that is not an object counts as structural, unlike a wrong kind further down.
    if (auto e = doc.get_object().get(object)) return e;
    // Taken once, so a missing `created` and an unreadable one get the same time.
    const Date now = Date::now();
    t.title = "Untitled";
    t.created = now;
    haveID = false;
    for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        od::value value;
        if (auto e = field.value().get(value)) return e;
        error_code e = SUCCESS;
        if (key == "id") {
            Read<std::string> id;
            e = readString(value, id);
            auto uuid = id.ok ? Uuid::parse(id.value) : std::nullopt;
            // Follows the latest id member, so a bad id after a good one withdraws it. The earlier
            // t.id then remains, but readPadded refuses the transcript.
            haveID = uuid.has_value();
            if (uuid) t.id = *uuid;
        } else if (key == "title") {
            Read<std::string> r;
            e = readString(value, r);
            t.title = r.ok ? std::move(r.value) : "Untitled";
        } else if (key == "created") {
            Read<double> r;
            e = readNumber(value, r);
            t.created = r.ok ? Date{r.value} : now;
        } else if (key == "duration") {
            Read<double> r;
            e = readNumber(value, r);
            t.duration = r.ok ? r.value : 0;
        } else if (key == "localeID") {
            Read<std::string> r;
            e = readString(value, r);
            t.localeID = r.ok ? std::move(r.value) : "en-US";
        } else if (key == "source") {
            Read<std::string> r;
            e = readString(value, r);
            // An unreadable value and an unknown word both fall back to imported.
            t.source = (r.ok ? sourceKindFromWord(r.value) : std::nullopt).value_or(SourceKind::imported);
        } else if (key == "segments") {
            // Drops what an earlier `segments` member added, since readSegments only appends.
            t.segments.clear();
            // A stored segment takes well over 150 bytes; guessing spares most regrowth.
            t.segments.reserve(length / 200);
            e = readSegments(value, t.segments);
        } else if (key == "audioFile") {
            Read<std::string> r;
            e = readString(value, r);
            t.audioFile = r.ok ? std::optional(std::move(r.value)) : std::nullopt;
        } else if (key == "trackFiles") {
            Read<std::vector<std::string>> r;
            e = readStrings(value, r);
            t.trackFiles = r.ok ? std::move(r.value) : std::vector<std::string>{};
        } else if (key == "trackOffset") {
            Read<double> r;
            e = readNumber(value, r);
            t.trackOffset = r.ok ? r.value : 0;
        } else if (key == "needsTranscription") {
            Read<bool> r;
            e = readBool(value, r);
            t.needsTranscription = r.ok && r.value;
        } else if (key == "summary") {
            Read<Summary> r;
            e = readSummary(value, r);
            t.summary = r.ok ? std::optional(std::move(r.value)) : std::nullopt;
        } else if (key == "originalName") {
            Read<std::string> r;
            e = readString(value, r);
            t.originalName = r.ok ? std::optional(std::move(r.value)) : std::nullopt;
        }
        if (e) return e;
    }
    // Anything after the object means the text is not one JSON object.
    const char* rest = nullptr;
    // Success here means the parser still has something to point at; at the end of the text the
    // call fails, which is the good case.
    if (doc.current_location().get(rest) == SUCCESS) return simdjson::TRAILING_CONTENT;
    return SUCCESS;
}

}  // namespace

// The number of readable bytes a caller of readPadded must provide after the JSON itself.
const std::size_t TranscriptReader::kPadding = simdjson::SIMDJSON_PADDING;

struct TranscriptReader::Impl {
    // Kept between calls so that its buffers are reused from one transcript to the next. It serves
    // one document at a time, so a reader must not be used by two threads at once.
    od::parser parser;
};

TranscriptReader::TranscriptReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs Impl to be a complete type.
TranscriptReader::~TranscriptReader() = default;

std::optional<Transcript> TranscriptReader::readPadded(const char* data, std::size_t length) {
    // Editors may start the file with a UTF-8 byte-order mark; the JSON begins after it.
    if (std::string_view(data, length).starts_with("\xEF\xBB\xBF")) {
        // Moving the start up and shortening the length by the same 3 bytes leaves the end in
        // place, so the padding after it is unchanged.
        data += 3;
        length -= 3;
    }
    od::document doc;
    // A non-zero error code converts to true. Failures at this stage include ill-formed UTF-8,
    // which simdjson rejects.
    if (impl_->parser.iterate(data, length, length + kPadding).get(doc)) return std::nullopt;
    // Built whole: a default transcript would draw a random id for nothing.
    Transcript t{Uuid{}, "Untitled", Date{}, 0, "en-US", SourceKind::imported, {}, std::nullopt, {}, 0, false,
                 std::nullopt, std::nullopt};
    bool haveID = false;
    // The placeholder id must not escape, so a text without a usable id gives no transcript.
    if (readTranscript(doc, length, t, haveID) || !haveID) return std::nullopt;
    return t;
}

std::optional<Transcript> TranscriptReader::read(std::string_view json) {
    // Copies the text into a buffer with the padding simdjson needs. It lives until the return,
    // and the transcript holds its own copies of the strings.
    simdjson::padded_string padded(json);
    return readPadded(padded.data(), padded.size());
}

namespace TranscriptJson {

// Builds the whole document in memory before turning it into text, so a NonFiniteNumberError
// leaves no partial output. Optional members that are not set are left out, which the reader takes
// as not set.
std::string write(const Transcript& t) {
    // nlohmann::json keeps object members sorted by name.
    nlohmann::json j = nlohmann::json::object();
    if (t.audioFile) j["audioFile"] = *t.audioFile;
    j["created"] = finite(t.created.sinceReference);
    j["duration"] = finite(t.duration);
    j["id"] = t.id.text();
    j["localeID"] = t.localeID;
    j["needsTranscription"] = t.needsTranscription;
    if (t.originalName) j["originalName"] = *t.originalName;
    nlohmann::json segments = nlohmann::json::array();
    for (const auto& s : t.segments) segments.push_back(segmentJson(s));
    j["segments"] = std::move(segments);
    j["source"] = std::string(storedWord(t.source));
    if (t.summary) j["summary"] = summaryJson(*t.summary);
    j["title"] = t.title;
    j["trackFiles"] = t.trackFiles;
    j["trackOffset"] = finite(t.trackOffset);

    // Ill-formed UTF-8 in a text becomes U+FFFD rather than failing the save.
    const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // "/" only occurs inside strings (member names and number forms hold none).
    std::string out;
    // The extra sixty-fourth is only a guess at the room for added backslashes; the string still
    // grows if there are more.
    out.reserve(text.size() + text.size() / 64);
    for (char c : text) {
        // "a/b" becomes "a\/b", a legal JSON escape that reads back as "a/b".
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    // The closing line feed is white space to the parser, so it does not count as trailing content
    // on reading.
    out.push_back('\n');
    return out;
}

// Sets up a new parser for each call; for many transcripts, one TranscriptReader kept across reads
// spares that.
std::optional<Transcript> read(std::string_view json) {
    TranscriptReader reader;
    return reader.read(json);
}

}  // namespace TranscriptJson
}  // namespace quillora
