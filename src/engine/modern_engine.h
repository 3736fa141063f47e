#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/timed_word.h"
#include "core/transcript.h"
#include "engine/live_transcriber.h"
#include "platform/analyzer_input_stream.h"
#include "platform/pcm_buffer.h"
#include "platform/speech_analyzer.h"
#include "platform/speech_services.h"
#include "platform/task.h"

// Transcription on the speech analyser: language resolution, model assets, files. Holds nothing
// between calls. On Linux the analyser is not available, so callers take the older recogniser.
namespace quillora::ModernEngine {

// Where the engine's services and waits come from. A default-made context is the system's;
// tests replace any member.
struct Context {
    // (buffer, start in seconds). The buffer is lent for the call only.
    using Deliver = std::function<void(const audio::PcmBuffer& buffer, double start)>;
    // Reads `file` converted to `format` in chunks, checking `stop` before each chunk.
    using Reader = std::function<void(const std::filesystem::path& file, const audio::AudioFormat& format,
                                      const Deliver& deliver, std::stop_token stop)>;
    // Converts one buffer to the target format: none when nothing comes out.
    using Convert = std::function<std::unique_ptr<audio::PcmBuffer>(const audio::PcmBuffer&)>;
    // A converter between two formats; an empty function when none can be made.
    using MakeConverter = std::function<Convert(const audio::AudioFormat& from, const audio::AudioFormat& to)>;

    Context();

    speech::SpeechServices services;
    Reader read;
    std::function<double(const std::filesystem::path&)> duration;  // seconds; 0 when unknown
    MakeConverter makeConverter;

    std::chrono::milliseconds downloadPoll{300};  // progress poll of a model download
    double lookAhead = 120;                       // seconds the reading may run ahead of recognition
    std::chrono::milliseconds throttleStep{50};
    int throttleWaits = 100;                      // per buffer, so the reading always goes on
    std::chrono::milliseconds liveFinishTimeout{20000};
};

inline constexpr double kBufferTimeScale = 48000;  // start times handed to the analyser

// "Downloading the <name> speech model…"
std::string downloadStatus(const std::string& displayName);

// The system has the speech analyser and its transcriber is available (never on Linux).
bool available(const Context& context = {});
// BCP-47 identifiers the analyser transcribes, in its order; empty when it is not available.
std::vector<std::string> supportedLocaleIDs(const Context& context = {});

// The supported locale equivalent to `localeID`; throws EngineError::languageNotSupported.
std::string resolve(const std::string& localeID, const Context& context = {});

// Reserves the language and fetches its speech model when missing, reporting the download.
// Returns once the model is installed or there is nothing to install. Throws
// EngineError::languageNotSupported / modelDownload (EngineErrors of the service pass through),
// Cancelled when `stop` is requested during the download. No report is made after it returns.
void ensureModel(const std::shared_ptr<speech::SpeechTranscriber>& module, const std::string& locale,
                 const ProgressFn& progress, std::stop_token stop = {}, const Context& context = {});

// The timed words of one result: timed runs become words, untimed runs join the word before.
std::vector<TimedWord> words(const speech::TranscriptionResult& result);

// Sentence segments of one audio file. Throws EngineError, Cancelled, or the reader's and the
// analyser's errors unchanged; every thread it started has ended when it returns or throws.
std::vector<Segment> transcribeFile(const std::filesystem::path& file, const std::string& localeID,
                                    std::optional<Speaker> speaker, const ProgressFn& progress,
                                    std::stop_token stop = {}, const Context& context = {});

// Ends an analysis after a failure: no more input, the analyser cancelled, the collector stopped
// and joined. The collector's own error is dropped: the caller reports the first failure.
template <class T>
void abandonAnalysis(speech::AnalyzerInputStream& input, speech::SpeechAnalyzer& analyzer, Task<T>& collector) {
    input.finish();
    analyzer.cancelAndFinishNow();
    collector.cancel();
    try {
        collector.get();
    } catch (...) {
    }
}

}  // namespace quillora::ModernEngine
