#pragma once
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/speech_analyzer.h"

namespace quillora::speech {

enum class AssetStatus { unsupported, supported, downloading, installed };

// A download of the model assets some modules need.
class AssetInstallationRequest {
public:
    virtual ~AssetInstallationRequest() = default;
    // Fraction done, 0 to 1; may be read from any thread while the download runs.
    virtual double fractionCompleted() const = 0;
    // Returns when the assets are installed. Throws on failure, Cancelled when `stop` is requested.
    virtual void downloadAndInstall(std::stop_token stop) = 0;
};

// The platform's inventory of speech model assets and of the languages the application reserved.
class AssetInventory {
public:
    using Modules = std::vector<std::shared_ptr<SpeechTranscriber>>;

    virtual ~AssetInventory() = default;
    // BCP-47 identifiers of the reserved locales, in the service's order.
    virtual std::vector<std::string> reservedLocales() const = 0;
    virtual std::size_t maximumReservedLocales() const = 0;
    // Each reports whether the service did it; either may also throw.
    virtual bool release(const std::string& locale) = 0;
    virtual bool reserve(const std::string& locale) = 0;
    virtual AssetStatus status(const Modules& modules) const = 0;
    // What fetches the missing assets, or none when nothing needs fetching. May throw.
    virtual std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const Modules& modules) = 0;
};

}  // namespace quillora::speech
