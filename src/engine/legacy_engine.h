#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/timed_word.h"
#include "core/transcript.h"
#include "engine/live_transcriber.h"
#include "platform/pcm_buffer.h"
#include "platform/speech_recognizer.h"

// Transcription of audio files with the older on-device recogniser, and the building blocks
// the legacy live transcriber shares with it. Stateless.
namespace quillora::LegacyEngine {

// The recogniser's input: 32-bit float, 16000 Hz, one channel.
audio::AudioFormat format();

// A recogniser for the language; EngineError::languageNotSupported or notOnDevice otherwise.
std::shared_ptr<speech::Recognizer> recognizer(const std::string& localeID, speech::RecognizerService& service);

// The transcription's words, each " " + its text, moved by `offset` seconds.
std::vector<TimedWord> words(const speech::Transcription& transcription, double offset);

// True when the error only says that no speech was heard.
bool isSilence(const speech::RecognitionError& error);

struct Options {
    std::shared_ptr<speech::RecognizerService> service;  // none: the system's
    // Requests recognised at once; 0: one per processor.
    unsigned threads = 0;
    // Audio per request.
    double chunkSeconds = 50.0;
    // A request that has not answered this long after it started counts as failed.
    std::chrono::milliseconds requestTimeout = std::chrono::minutes(10);
};

// Recognises one chunk (buffers in format()) in a request of its own: its words moved by
// `offset`; none for a chunk without speech. Throws EngineError::failed, Cancelled.
std::vector<TimedWord> recognize(const std::vector<std::unique_ptr<audio::PcmBuffer>>& chunk,
                                 speech::Recognizer& recognizer, double offset, std::stop_token stop = {},
                                 const Options& options = {});

// Transcribes a file into sentence segments, each with `speaker`. Reports progress (the share
// of the audio recognised) with "Transcribing…" and once "Finished". Throws EngineError,
// AudioError, Cancelled.
std::vector<Segment> transcribeFile(const std::filesystem::path& file, const std::string& localeID,
                                    std::optional<Speaker> speaker, const ProgressFn& progress,
                                    std::stop_token stop = {}, const Options& options = {});

}  // namespace quillora::LegacyEngine
