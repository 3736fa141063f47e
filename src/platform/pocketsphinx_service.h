#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/model_copy.h"
#include "platform/speech_models.h"
#include "platform/speech_recognizer.h"

namespace quillora::speech {

class DecoderPool;

// The older recogniser on PocketSphinx. Every request is decoded on a thread of its own with
// a decoder borrowed from its language's pool (or the recogniser's own, once reserved);
// decoders are loaded on those threads (about 0.5 s and 100 MB each) from a checked copy of the
// model in the user's cache (see ModelCopy) and kept for the next request. A reserved decoder
// (a live transcriber's) searches more narrowly than the pool's: it must keep up with speech
// as it is recorded at little cost, where a file's transcription may take its time.
class PocketSphinxService : public RecognizerService {
public:
    struct Options {
        std::vector<std::filesystem::path> roots = SpeechModels::defaultRoots();
        // Where the checked copies of the models are kept.
        std::filesystem::path modelCache = ModelCopy::defaultCache();
        std::size_t maxDecoders = 0;  // per language; 0: one per processor
        std::size_t keepIdle = 2;     // decoders kept loaded per language between requests
        // Extra seconds each second of audio takes to decode: tests stand in for a slow machine.
        double slowdown = 0;
        // Linux has no speech permission; tests set the status and the answer to a request.
        Authorization authorization = Authorization::authorized;
        Authorization answer = Authorization::authorized;
    };

    PocketSphinxService();
    explicit PocketSphinxService(Options options);
    ~PocketSphinxService() override;

    Authorization authorizationStatus() override;
    void requestAuthorization(std::function<void(Authorization)> done) override;
    std::vector<std::string> supportedLocales() override;
    std::shared_ptr<Recognizer> makeRecognizer(const std::string& localeID) override;

private:
    Options options_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<DecoderPool>> pools_;
};

}  // namespace quillora::speech
