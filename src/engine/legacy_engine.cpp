/*
 * Transcribes with the older recogniser, either one chunk at a time through recognize() or a whole
 * file through transcribeFile(). The file path reads audio in the request format, passes it to
 * ChunkedRecognition and splits the returned words into sentences. Both paths share words() for
 * timing and isSilence() for telling an empty stretch from a failure.
 */
#include "engine/legacy_engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/locales.h"
#include "core/segmenter.h"
#include "engine/audio_tools.h"
#include "engine/chunked_recognition.h"
#include "engine/engine.h"
#include "engine/engine_error.h"
#include "platform/task.h"

namespace quillora::LegacyEngine {

audio::AudioFormat format() { return speech::requestFormat(); }

// Tells a language with no recogniser from one that has it but not on the device, as the user gets
// different advice for each.
std::shared_ptr<speech::Recognizer> recognizer(const std::string& localeID, speech::RecognizerService& service) {
    auto r = service.makeRecognizer(localeID);
    if (!r) throw EngineError::languageNotSupported(Locales::displayNameOrID(localeID));
    if (!r->supportsOnDeviceRecognition()) throw EngineError::notOnDevice(Locales::displayNameOrID(localeID));
    return r;
}

// Moves times from the chunk to the file: a segment at 1.5 s lasting 0.5 s, in a chunk at 50 s,
// runs from 51.5 to 52 s. The leading space separates words when they are joined.
std::vector<TimedWord> words(const speech::Transcription& transcription, double offset) {
    std::vector<TimedWord> out;
    out.reserve(transcription.segments.size());
    for (const auto& s : transcription.segments)
        out.push_back(TimedWord{" " + s.substring, s.timestamp + offset, s.timestamp + s.duration + offset});
    return out;
}

// The domain is compared as well, since the same code in another domain may mean something else.
bool isSilence(const speech::RecognitionError& error) {
    return error.domain == speech::errorDomain &&
           (error.code == speech::ErrorCode::nothingRecognised || error.code == speech::ErrorCode::noSpeech);
}

// Blocks until the request answers, the timeout passes or a stop is asked for. Silence gives an
// empty list, not an exception.
std::vector<TimedWord> recognize(const std::vector<std::unique_ptr<audio::PcmBuffer>>& chunk,
                                 speech::Recognizer& recognizer, double offset, std::stop_token stop,
                                 const Options& options) {
    auto request = recognizer.makeRequest(speech::RequestOptions{true, false, true});
    for (const auto& b : chunk) request->append(*b);
    request->endAudio();

    struct Answer {
        std::mutex m;
        std::condition_variable_any cv;
        bool done = false;
        std::vector<TimedWord> words;
        std::optional<speech::RecognitionError> error;
    };
    auto answer = std::make_shared<Answer>();
    auto task = recognizer.start(request, [answer, offset](const speech::RecognitionResult* result,
                                                           const speech::RecognitionError* error) {
        {
            std::lock_guard lock(answer->m);
            // Partial results are passed over, and nothing after the first final result or error
            // counts.
            if (answer->done || !(error || (result && result->isFinal))) return;
            if (error)
                answer->error = *error;
            else
                answer->words = words(result->bestTranscription, offset);
            answer->done = true;
        }
        answer->cv.notify_all();
    });
    bool done = false;
    {
        std::unique_lock lock(answer->m);
        // False means a timeout or a stop with no answer; the two are told apart below.
        done = answer->cv.wait_for(lock, stop, options.requestTimeout, [&] { return answer->done; });
    }
    if (!done) {
        task->cancel();
        // Done with the answer's lock released, because the handler takes that lock and this waits
        // for the handler.
        task.reset();  // waits for the handler's last call
        if (stop.stop_requested()) throw Cancelled{};
        throw EngineError::failed("the speech recogniser stopped answering");
    }
    // With the task gone no handler can still run, so the answer is read and moved from without
    // its lock.
    task.reset();
    if (answer->error) {
        if (isSilence(*answer->error)) return {};
        throw EngineError::failed(answer->error->description);
    }
    return std::move(answer->words);
}

std::vector<Segment> transcribeFile(const std::filesystem::path& file, const std::string& localeID,
                                    std::optional<Speaker> speaker, const ProgressFn& progress,
                                    std::stop_token stop, const Options& options) {
    auto service = options.service ? options.service : speech::systemRecognizerService();
    auto rec = recognizer(localeID, *service);
    const double total = std::max(AudioTools::duration(file), 1.0);
    if (progress) progress(0, Engine::transcribingLine);

    // If reading or recognition throws, its destructor cancels the requests still running.
    ChunkedRecognition chunks(rec, total, progress, stop, options);
    AudioTools::read(
        file, format(), [&](const audio::PcmBuffer& chunk, double offset) { chunks.add(chunk, offset); }, {},
        [&] { return stop.stop_requested(); });
    // Checks for a stop first, so a read cut short by one ends in Cancelled and not in a partial
    // transcript.
    auto words = chunks.finish();

    // Sent here because the meter may leave out the last small step and so never reach 1.
    if (progress) progress(1, Engine::finishedLine);
    return Segmenter::sentences(words, speaker);
}

}  // namespace quillora::LegacyEngine
