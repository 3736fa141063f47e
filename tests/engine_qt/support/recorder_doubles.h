#pragma once
// Stand-ins for the recorder's microphone, system sound and live transcribers, each driven by
// the test through a shared state it keeps after the recorder dropped the double.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/transcript.h"
#include "engine/live_transcriber.h"
#include "engine/microphone_input.h"
#include "engine/system_audio_source.h"
#include "engine/track_sink.h"
#include "platform/microphone_permission.h"

namespace quillora::test {

// A buffer of `frames` frames of `value` in `format`.
std::unique_ptr<audio::PcmBuffer> constantBuffer(const audio::AudioFormat& format, std::uint32_t frames, float value);

class FakeMicrophone {
public:
    struct State {
        std::mutex mutex;
        std::optional<audio::AudioFormat> format = audio::AudioFormat{audio::SampleKind::float32, 48000, 1, false};
        std::optional<std::string> startFailure;
        MicrophoneInput::BufferFn onBuffer;
        MicrophoneInput::ChangeFn onChange;
        bool running = false;
        bool paused = false;
        int made = 0;
        int starts = 0;
        int stops = 0;
        int pauses = 0;
        std::int64_t delivered = 0;  // frames handed to the recorder
        std::int64_t afterStop = 0;  // frames pushed while stopped (never handed over)
        // When the next frame is heard, by the microphone's own clock (set by the take's first start).
        std::optional<std::chrono::steady_clock::time_point> clock;
        std::string trouble;
        std::optional<std::chrono::milliseconds> fragment;  // the last fragment the recorder chose
        std::optional<std::chrono::milliseconds> delivery;  // the last delivery interval it chose
    };

    FakeMicrophone() : state_(std::make_shared<State>()) {}
    // The factory the recorder's services take.
    std::function<std::unique_ptr<MicrophoneInput>()> factory();

    // Hands `frames` frames of `value` to the recorder in buffers of at most 4096, on this
    // thread, when running and not paused.
    void push(std::int64_t frames, float value = 0.1f);
    // Reports a configuration change as the sound server would (on this thread).
    void change();
    // Sound that never came: the microphone's clock moves on by `seconds` without a frame.
    void skip(double seconds);
    void setTrouble(std::string trouble);
    void setFormat(std::optional<audio::AudioFormat> format);
    void setStartFailure(std::optional<std::string> failure);
    State& state() { return *state_; }
    template <class F>
    auto with(F f) {
        std::lock_guard guard(state_->mutex);
        return f(*state_);
    }

private:
    std::shared_ptr<State> state_;
};

class FakeSystemAudio {
public:
    struct State {
        std::mutex mutex;
        std::optional<std::string> startFailure;
        TrackSink* sink = nullptr;
        int starts = 0;
        int stops = 0;
        std::string trouble;
        std::optional<std::chrono::milliseconds> fragment;  // the last fragment the recorder chose
    };
    FakeSystemAudio() : state_(std::make_shared<State>()) {}
    std::function<std::unique_ptr<SystemAudioSource>()> factory();
    // Delivers `frames` frames of `value` (48 kHz stereo, as the capture records) to the sink,
    // the first heard at `began` when given (else when it arrives).
    void push(std::int64_t frames, float value = 0.1f,
              std::optional<std::chrono::steady_clock::time_point> began = std::nullopt);
    void setStartFailure(std::optional<std::string> failure);
    void setTrouble(std::string trouble);
    State& state() { return *state_; }
    bool running();

private:
    std::shared_ptr<State> state_;
};

// Live transcribers made by the recorder, one state per transcriber.
class FakeLiveFactory {
public:
    struct Live {
        std::mutex mutex;
        std::string localeID;
        std::optional<Speaker> speaker;
        LiveTranscriber::UpdateFn onUpdate;
        std::int64_t appended = 0;
        bool prepared = false;
        bool finished = false;
        std::chrono::steady_clock::time_point finishStarted;
        std::chrono::steady_clock::time_point finishEnded;
    };
    struct Script {
        std::optional<std::string> prepareFailure;
        std::string progressLine;                   // reported while preparing when not empty
        std::chrono::milliseconds prepareTime{0};
        std::shared_future<void> gate;  // when valid, preparing also waits for it
        std::chrono::milliseconds finishTime{0};
        LiveResult result;
    };

    std::function<std::shared_ptr<LiveTranscriber>(const std::string&, std::optional<Speaker>, LiveTranscriber::UpdateFn)>
    factory();
    // Scripts the transcribers of one speaker (none: the microphone of a plain recording).
    void script(std::optional<Speaker> speaker, Script script);
    std::vector<std::shared_ptr<Live>> made();
    std::shared_ptr<Live> last(std::optional<Speaker> speaker);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::optional<Speaker>, Script>> scripts_;
    std::vector<std::shared_ptr<Live>> made_;
};

class RefusingPermission : public audio::MicrophonePermission {
public:
    audio::MicrophoneAuthorization status() const override { return audio::MicrophoneAuthorization::denied; }
    bool request() override { return false; }
};

}  // namespace quillora::test
