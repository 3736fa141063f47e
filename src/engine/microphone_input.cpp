/*
 * Connects the microphone interface to the sound-server tap: system() hands out an object that
 * owns one tap and forwards each call to it, moving the callbacks in.
 */
#include "engine/microphone_input.h"

#include "platform/microphone_tap.h"

namespace quillora {
namespace {

class TapInput final : public MicrophoneInput {
public:
    std::optional<audio::AudioFormat> inputFormat() override { return tap_.inputFormat(); }
    void start(BufferFn onBuffer, ChangeFn onChange) override { tap_.start(std::move(onBuffer), std::move(onChange)); }
    void pause() override { tap_.pause(); }
    std::string trouble() const override { return tap_.trouble(); }
    void setFragment(std::chrono::milliseconds fragment) override { tap_.setFragment(fragment); }
    void endAt(Clock::time_point end) override { tap_.endAt(end); }
    // The interface promises that stop() never throws, so whatever the tap throws ends here and
    // the caller is not told.
    void stop() override {
        try {
            tap_.stop();
        } catch (...) {
        }
    }

private:
    audio::MicrophoneTap tap_;
};

}  // namespace

std::unique_ptr<MicrophoneInput> MicrophoneInput::system() { return std::make_unique<TapInput>(); }

}  // namespace quillora
