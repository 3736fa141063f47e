#include "platform/speech_services.h"

#include <mutex>
#include <utility>

#include "core/error.h"

namespace quillora::speech {

std::string TranscriptionResult::text() const {
    // Runs are joined without a separator, so any spaces between words must be in the runs
    // themselves.
    std::string out;
    for (const auto& run : runs) out += run.text;
    return out;
}

namespace {

// Linux has no speech analyser: nothing is available and no language is supported, so callers
// take the older recogniser as on a system without one.
class UnavailableAnalysis final : public SpeechAnalysis {
public:
    bool available() const override { return false; }
    std::vector<std::string> supportedLocales() const override { return {}; }
    std::optional<std::string> supportedLocale(const std::string&) const override { return std::nullopt; }
    std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string&, const TranscriberOptions&) override {
        // Unlike the queries, which answer with empty values, making an object throws, so callers
        // check available() first.
        throw Error("The speech analyser is not available on this system.");
    }
    std::optional<audio::AudioFormat> bestAvailableAudioFormat(const SpeechTranscriber&) const override {
        return std::nullopt;
    }
    std::shared_ptr<SpeechAnalyzer> makeAnalyzer(std::shared_ptr<SpeechTranscriber>) override {
        throw Error("The speech analyser is not available on this system.");
    }
};

// No analyser means no model assets: nothing can be reserved and every module is unsupported.
class NoAssets final : public AssetInventory {
public:
    std::vector<std::string> reservedLocales() const override { return {}; }
    std::size_t maximumReservedLocales() const override { return 0; }
    bool release(const std::string&) override { return false; }
    bool reserve(const std::string&) override { return false; }
    AssetStatus status(const Modules&) const override { return AssetStatus::unsupported; }
    std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const Modules&) override { return nullptr; }
};

std::mutex gMutex;
// Both members start null, which means that nothing is installed.
SpeechServices gInstalled;

SpeechServices own() {
    static const SpeechServices services{std::make_shared<UnavailableAnalysis>(), std::make_shared<NoAssets>()};
    return services;
}

}  // namespace

SpeechServices SpeechServices::system() {
    SpeechServices s;
    {
        std::lock_guard lock(gMutex);
        // The copy shares ownership, so a caller's services stay alive when another thread
        // replaces them.
        s = gInstalled;
    }
    const SpeechServices fallback = own();
    // Members fall back one by one: installing only an analysis still leaves NoAssets as the
    // inventory.
    if (!s.analysis) s.analysis = fallback.analysis;
    if (!s.assets) s.assets = fallback.assets;
    return s;
}

SpeechServices SpeechServices::replaceSystem(SpeechServices services) {
    std::lock_guard lock(gMutex);
    // Returns the raw pair, nulls included, so that handing it back restores the earlier state
    // exactly.
    return std::exchange(gInstalled, std::move(services));
}

bool SpeechServices::analyzerAvailable() { return system().analysis->available(); }

}  // namespace quillora::speech
