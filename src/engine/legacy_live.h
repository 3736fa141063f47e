#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/timed_word.h"
#include "engine/audio_tools.h"
#include "engine/live_transcriber.h"
#include "engine/speech_gate.h"
#include "platform/speech_recognizer.h"

namespace quillora {

// Live transcription of one track with the older recogniser: one request per utterance (a
// stretch of speech ended by a pause), at most about 50 s of audio each; the final words of
// every request are merged by time and segmented again after each result. Silence between
// utterances never reaches the decoder, but counts in the times of later words.
//
// The audio thread only copies and queues in append(); a feeder thread of the transcriber's
// own converts the buffers and feeds the requests, and segmenting happens on the recogniser's
// threads, so nothing slow ever runs under the lock the audio thread takes.
class LegacyLive : public LiveTranscriber {
public:
    struct Options {
        std::shared_ptr<speech::RecognizerService> service;  // none: the system's
        double requestSeconds = 50.0;
        // What tells the end of an utterance and the silence that is skipped.
        SpeechGate::Options gate;
        // Audio kept from before the start of speech, so a word's onset is not cut off.
        double preRollSeconds = 0.3;
        // How much of the pause that ends an utterance the decoder hears.
        double tailSeconds = 0.3;
        // How long finish() waits for the last results.
        std::chrono::milliseconds finishWait = std::chrono::seconds(20);
    };

    LegacyLive(std::string localeID, std::optional<Speaker> speaker, UpdateFn onUpdate);
    LegacyLive(std::string localeID, std::optional<Speaker> speaker, UpdateFn onUpdate, Options options);
    ~LegacyLive() override;
    LegacyLive(const LegacyLive&) = delete;
    LegacyLive& operator=(const LegacyLive&) = delete;

    // Throws EngineError::notAllowed, languageNotSupported, notOnDevice, or failed when the
    // language's model cannot be loaded. The progress callback is not used.
    void prepare(const ProgressFn& progress, std::stop_token stop = {}) override;
    void append(const audio::PcmBuffer& buffer) override;
    // Returns within finishWait (and a moment to stop what still runs); requests without a final
    // result by then give the words they had recognised so far. Complete unless a request gave
    // no final result in time, failed (other than for silence), or the audio could not be
    // converted.
    LiveResult finish() override;

private:
    struct RequestState;

    void feed(std::stop_token stop);
    // Feeder thread: judges converted audio and feeds the speech of it to requests.
    void take(const audio::PcmBuffer& converted);
    void send(const float* samples, std::size_t count);
    void startRequest(double offset);
    void endRequest();
    void onResult(const std::shared_ptr<RequestState>& state, const speech::RecognitionResult* result,
                  const speech::RecognitionError* error);
    void stopFeeding();
    void endTasks();

    const std::string localeID_;
    const std::optional<Speaker> speaker_;
    const UpdateFn onUpdate_;
    Options options_;

    // The audio thread's side: held only to queue a copied buffer.
    std::mutex queueMutex_;
    std::condition_variable_any queueCv_;
    std::deque<std::unique_ptr<audio::PcmBuffer>> queue_;
    bool accepting_ = false;
    bool ended_ = false;

    // The results' side (recogniser threads and finish()).
    std::mutex stateMutex_;
    std::condition_variable stateCv_;
    std::vector<TimedWord> words_;
    std::vector<Segment> segments_;
    int pending_ = 0;          // requests not yet ended
    bool incomplete_ = false;  // something was lost

    // The feeder thread's own (prepare() sets them before it starts).
    std::shared_ptr<speech::Recognizer> recognizer_;
    std::unique_ptr<AudioTools::Converter> converter_;
    std::shared_ptr<speech::RecognitionRequest> request_;
    double requestStart_ = 0;
    double fed_ = 0;  // seconds of audio judged, fed or skipped
    SpeechGate gate_;
    std::vector<float> carry_;    // audio short of a whole frame
    std::vector<float> preRoll_;  // the latest skipped audio
    std::vector<float> held_;     // a pause in an utterance, not yet known to end it
    std::vector<float> outgoing_; // audio on its way to the request
    std::mutex tasksMutex_;
    std::vector<std::pair<std::shared_ptr<RequestState>, std::unique_ptr<speech::RecognitionTask>>> tasks_;
    std::jthread feeder_;

    std::mutex finishMutex_;
    std::optional<LiveResult> finished_;
};

}  // namespace quillora
