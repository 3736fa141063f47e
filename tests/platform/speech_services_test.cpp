/*
 * Checks which speech services a caller is given on Linux, and that a test can swap in its own for
 * a while. The system's services exist as objects but report nothing available and refuse to make
 * a transcriber. A scope object installs replacements, and its end brings the system's own back.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "platform/speech_services.h"

using namespace quillora::speech;

namespace {

class AvailableAnalysis final : public SpeechAnalysis {
public:
    bool available() const override { return true; }
    std::vector<std::string> supportedLocales() const override { return {"en-US"}; }
    std::optional<std::string> supportedLocale(const std::string&) const override { return "en-US"; }
    std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string&, const TranscriberOptions&) override {
        return nullptr;
    }
    std::optional<quillora::audio::AudioFormat> bestAvailableAudioFormat(const SpeechTranscriber&) const override {
        return std::nullopt;
    }
    std::shared_ptr<SpeechAnalyzer> makeAnalyzer(std::shared_ptr<SpeechTranscriber>) override { return nullptr; }
};

}  // namespace

TEST(SpeechServices, OnLinuxTheAnalyserAndItsAssetsAreUnavailable) {
    const SpeechServices s = SpeechServices::system();
    // Unavailable services are still non-null objects, and the checks below dereference both.
    ASSERT_TRUE(s.analysis && s.assets);
    EXPECT_FALSE(SpeechServices::analyzerAvailable());
    EXPECT_TRUE(s.analysis->supportedLocales().empty());
    EXPECT_FALSE(s.analysis->supportedLocale("en-US").has_value());
    EXPECT_THROW(s.analysis->makeTranscriber("en-US", {}), quillora::Error);
    EXPECT_TRUE(s.assets->reservedLocales().empty());
    EXPECT_FALSE(s.assets->reserve("en-US"));
    EXPECT_EQ(s.assets->status({}), AssetStatus::unsupported);
    EXPECT_EQ(s.assets->assetInstallationRequest({}), nullptr);
}

TEST(SpeechServices, TestsCanInstallServicesAndTheSystemOnesReturnAfterwards) {
    auto installed = std::make_shared<AvailableAnalysis>();
    {
        // The braces matter: the scope must be destroyed before the last check, which expects the
        // system's analysis again.
        ScopedSpeechServices scope({installed, nullptr});
        EXPECT_TRUE(SpeechServices::analyzerAvailable());
        EXPECT_EQ(SpeechServices::system().analysis, installed);
        EXPECT_NE(SpeechServices::system().assets, nullptr);  // the system's own fill the gap
    }
    EXPECT_FALSE(SpeechServices::analyzerAvailable());
}
