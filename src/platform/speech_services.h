#pragma once
#include <memory>

#include "platform/asset_inventory.h"
#include "platform/speech_analyzer.h"

namespace quillora::speech {

// The speech analyser and its model assets as this process sees them. On Linux there is no
// speech analyser: the system services report it unavailable, support no language and have no
// assets, exactly as an older system would. Tests install scripted services in their place.
struct SpeechServices {
    std::shared_ptr<SpeechAnalysis> analysis;
    std::shared_ptr<AssetInventory> assets;

    // The services in use: the system's, unless a test replaced them.
    static SpeechServices system();
    // Installs `services` as the system's and returns the ones they replace; null members
    // restore the system's own.
    static SpeechServices replaceSystem(SpeechServices services);
    // The system has the speech analyser and its transcriber is available.
    static bool analyzerAvailable();
};

// Installs scripted services for the lifetime of the guard (tests).
class ScopedSpeechServices {
public:
    explicit ScopedSpeechServices(SpeechServices services) : previous_(SpeechServices::replaceSystem(std::move(services))) {}
    ~ScopedSpeechServices() { SpeechServices::replaceSystem(std::move(previous_)); }
    ScopedSpeechServices(const ScopedSpeechServices&) = delete;
    ScopedSpeechServices& operator=(const ScopedSpeechServices&) = delete;

private:
    SpeechServices previous_;
};

}  // namespace quillora::speech
