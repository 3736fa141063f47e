#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/analyzer_input_stream.h"
#include "platform/pcm_buffer.h"

namespace quillora::speech {

// A stretch of audio in seconds; either end may be infinite or NaN when the analyser does not
// know it.
struct AudioTimeRange {
    double start = 0;
    double end = 0;
};

// A piece of recognised text as the analyser delivers it, with its own spacing and punctuation.
struct TextRun {
    std::string text;
    std::optional<AudioTimeRange> audioTimeRange;  // present only with the audio-time-range option
};

// One result of a transcriber module.
struct TranscriptionResult {
    std::vector<TextRun> runs;
    AudioTimeRange range;  // the audio the whole result covers
    bool isFinal = true;   // false for a not-yet-final (volatile) result

    std::string text() const;  // the runs' texts joined
};

struct TranscriberOptions {
    bool volatileResults = false;  // also deliver not-yet-final results
    bool audioTimeRange = true;    // every run carries the audio it came from
};

// A transcriber module made for one supported locale. Its results are read by one reader.
class SpeechTranscriber {
public:
    virtual ~SpeechTranscriber() = default;
    virtual std::string locale() const = 0;  // BCP-47
    // The next result in order, waiting for it; none once the analyser has finished and every
    // result was delivered. Throws when the result sequence failed, Cancelled when `stop` is
    // requested while waiting.
    virtual std::optional<TranscriptionResult> nextResult(std::stop_token stop) = 0;
};

// An analyser running one transcriber module over an input stream.
class SpeechAnalyzer {
public:
    // (range not yet final). Called on the analyser's own thread whenever the range changes.
    using VolatileRangeHandler = std::function<void(const AudioTimeRange&)>;

    virtual ~SpeechAnalyzer() = default;
    virtual void setVolatileRangeChangedHandler(VolatileRangeHandler handler) = 0;
    // Analysis runs in the background from now on. Throws when it cannot start.
    virtual void start(std::shared_ptr<AnalyzerInputStream> input) = 0;
    // Returns once every result for the whole input has been delivered (the module's result
    // sequence then ends). Throws on failure; returns at once after cancelAndFinishNow().
    virtual void finalizeAndFinishThroughEndOfInput() = 0;
    // Stops analysis at once: the result sequence ends and a pending finalise returns.
    virtual void cancelAndFinishNow() noexcept = 0;
};

// The platform's speech analysis service: which languages it transcribes, and the factories of
// transcriber modules and analysers.
class SpeechAnalysis {
public:
    virtual ~SpeechAnalysis() = default;
    // The system has the speech analyser and its transcriber is available on this machine.
    virtual bool available() const = 0;
    // BCP-47 identifiers of the languages the transcriber supports, in the service's order.
    virtual std::vector<std::string> supportedLocales() const = 0;
    // The supported locale equivalent to `localeID`, or none.
    virtual std::optional<std::string> supportedLocale(const std::string& localeID) const = 0;
    virtual std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                               const TranscriberOptions& options) = 0;
    // The audio format to feed the module, or none when the language has none.
    virtual std::optional<audio::AudioFormat> bestAvailableAudioFormat(const SpeechTranscriber& module) const = 0;
    virtual std::shared_ptr<SpeechAnalyzer> makeAnalyzer(std::shared_ptr<SpeechTranscriber> module) = 0;
};

}  // namespace quillora::speech
