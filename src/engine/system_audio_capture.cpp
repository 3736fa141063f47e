#include "engine/system_audio_capture.h"

#include "engine/track_sink.h"

namespace quillora {
namespace {

const char* describe(SystemAudioCapture::CaptureError::Kind kind) {
    switch (kind) {
    case SystemAudioCapture::CaptureError::Kind::permission:
        return "Quillora may not record this computer's sound. Allow it in your system's sound or privacy settings, "
               "then try again. (Only sound is kept, never the picture.)";
    case SystemAudioCapture::CaptureError::Kind::noDisplay:
        return "No sound output was found to take this computer's sound from.";
    }
    return "";
}

}  // namespace

SystemAudioCapture::CaptureError::CaptureError(Kind kind) : Error(describe(kind)), kind_(kind) {}

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<audio::CapturePermission> permission)
    : permission_(std::move(permission)) {}

SystemAudioCapture::~SystemAudioCapture() { stop(); }

void SystemAudioCapture::start(TrackSink& sink) {
    tap_.stop();
    sink_ = &sink;
    if (!permission_ || !permission_->request()) throw CaptureError(CaptureError::Kind::permission);
    // The track starts now even when the output is idle and its monitor delivers only once it
    // renders again (up to seconds later): the silence until then keeps its timing.
    filler_.startAt(audio::MonitorTap::Clock::now());
    try {
        tap_.start([this](const audio::PcmBuffer& buffer, audio::MonitorTap::Clock::time_point began) {
            filler_.deliver(buffer, began, *sink_);
        });
    } catch (const audio::NoSoundOutput&) {
        throw CaptureError(CaptureError::Kind::noDisplay);
    } catch (const audio::MediaError&) {
        // The sound server would not let the capture start: told as a refusal, the user's way
        // to mend it being the same settings.
        throw CaptureError(CaptureError::Kind::permission);
    }
}

std::chrono::steady_clock::time_point SystemAudioCapture::endAt(std::chrono::steady_clock::time_point end) {
    end = filler_.endAt(end);
    tap_.endAt(end);
    return end;
}

void SystemAudioCapture::stop() {
    tap_.stop();  // after it no buffer arrives
    if (sink_) filler_.finish(*sink_);
    sink_ = nullptr;
}

}  // namespace quillora
