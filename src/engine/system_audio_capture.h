#pragma once
#include <memory>

#include "core/error.h"
#include "engine/capture_gap_filler.h"
#include "engine/system_audio_source.h"
#include "platform/capture_permission.h"
#include "platform/monitor_tap.h"

namespace quillora {

// This computer's own sound for a meeting's "Others" track: the monitor of the default output
// (following it when it changes), each buffer straight into the sink on the sound server's
// thread, sound that never came (a suspended output, a switch of outputs, a sound server that
// was away) filled with silence so the track stays in line with the microphone's. A new one is made for every meeting.
class SystemAudioCapture : public SystemAudioSource {
public:
    class CaptureError : public Error {
    public:
        enum class Kind { permission, noDisplay };
        explicit CaptureError(Kind kind);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // Touches no sound server.
    explicit SystemAudioCapture(std::shared_ptr<audio::CapturePermission> permission =
                                    std::make_shared<audio::GrantedCapturePermission>());
    ~SystemAudioCapture() override;

    // Throws CaptureError: `permission` when refused or when the sound server does not let the
    // capture start, `noDisplay` when there is no output to record.
    void start(TrackSink& sink) override;
    void stop() override;
    std::string trouble() const override { return tap_.trouble(); }
    double filled() const override { return filler_.filled(); }
    void setFragment(std::chrono::milliseconds fragment) override { tap_.setFragment(fragment); }
    std::chrono::steady_clock::time_point endAt(std::chrono::steady_clock::time_point end) override;

    // The output recorded now (empty while there is none).
    std::string outputName() const { return tap_.sinkName(); }

private:
    std::shared_ptr<audio::CapturePermission> permission_;
    // Set before the tap starts and cleared after it stopped; used on the tap's thread only.
    TrackSink* sink_ = nullptr;
    CaptureGapFiller filler_;
    audio::MonitorTap tap_;
};

}  // namespace quillora
