/*
 * Supplies a scripted microphone, system sound source and live transcriber, so a test can play the
 * devices without any hardware. Each factory makes a double that shares a state object with its
 * fake: the recorder's calls land in that state as counters, callbacks or a sink, and the test
 * pushes sound through them from its own thread. The state's mutex guards all of this and stays
 * locked while push hands sound over. Code called from push must therefore not call back into the
 * same double on that thread, because std::mutex is not recursive.
 */
#include "engine_qt/support/recorder_doubles.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/error.h"

namespace quillora::test {

// Writes floats channel by channel, so the format is expected to hold float samples, as the fakes'
// default formats do. Setting the frame length last marks all the frames as filled.
std::unique_ptr<audio::PcmBuffer> constantBuffer(const audio::AudioFormat& format, std::uint32_t frames, float value) {
    auto buffer = audio::PcmBuffer::make(format, frames);
    for (int c = 0; c < format.channels; ++c) std::fill_n(buffer->floatChannel(c), frames, value);
    buffer->setFrameLength(frames);
    return buffer;
}

namespace {

class MicrophoneDouble final : public MicrophoneInput {
public:
    explicit MicrophoneDouble(std::shared_ptr<FakeMicrophone::State> state) : state_(std::move(state)) {}
    // A double dropped while running counts as one stop and clears its callbacks, so a later push
    // reaches nobody.
    ~MicrophoneDouble() override { stop(); }
    std::optional<audio::AudioFormat> inputFormat() override {
        std::lock_guard guard(state_->mutex);
        return state_->format;
    }
    void start(BufferFn onBuffer, ChangeFn onChange) override {
        std::lock_guard guard(state_->mutex);
        // Both refusals are thrown before the state is touched, so a failed start leaves starts,
        // running and the callbacks as they were.
        if (state_->startFailure) throw Error(*state_->startFailure);
        if (!state_->format) throw Error("The microphone could not be used (no microphone was found).");
        state_->onBuffer = std::move(onBuffer);
        state_->onChange = std::move(onChange);
        state_->running = true;
        state_->paused = false;
        ++state_->starts;
        // The device's clock runs from its first start in a take: what is pushed later is its
        // backlog.
        if (!state_->clock) state_->clock = std::chrono::steady_clock::now();
    }
    std::string trouble() const override {
        std::lock_guard guard(state_->mutex);
        return state_->trouble;
    }
    void pause() override {
        std::lock_guard guard(state_->mutex);
        // running stays true, so frames pushed during a pause vanish without being counted in
        // afterStop. The next start clears the pause.
        state_->paused = true;
        ++state_->pauses;
    }
    void setFragment(std::chrono::milliseconds fragment) override {
        std::lock_guard guard(state_->mutex);
        state_->fragment = fragment;
    }
    void setDeliveryInterval(std::chrono::milliseconds interval) override {
        std::lock_guard guard(state_->mutex);
        state_->delivery = interval;
    }
    void stop() override {
        std::lock_guard guard(state_->mutex);
        // Only a stop that ends a run is counted: an explicit stop followed by the destructor's
        // gives 1, not 2.
        if (state_->running) ++state_->stops;
        state_->running = false;
        state_->onBuffer = nullptr;
        state_->onChange = nullptr;
    }

private:
    std::shared_ptr<FakeMicrophone::State> state_;
};

class SystemDouble final : public SystemAudioSource {
public:
    explicit SystemDouble(std::shared_ptr<FakeSystemAudio::State> state) : state_(std::move(state)) {}
    void start(TrackSink& sink) override {
        std::lock_guard guard(state_->mutex);
        // Counted before the refusal, so here a failed start still raises starts, unlike the
        // microphone's.
        ++state_->starts;
        if (state_->startFailure) throw Error(*state_->startFailure);
        // The state holds only a pointer, so the sink must stay alive until stop() clears it.
        state_->sink = &sink;
    }
    void stop() override {
        std::lock_guard guard(state_->mutex);
        // Every call counts, even when nothing was started.
        ++state_->stops;
        state_->sink = nullptr;
    }
    std::string trouble() const override {
        std::lock_guard guard(state_->mutex);
        return state_->trouble;
    }
    void setFragment(std::chrono::milliseconds fragment) override {
        std::lock_guard guard(state_->mutex);
        state_->fragment = fragment;
    }

private:
    std::shared_ptr<FakeSystemAudio::State> state_;
};

class LiveDouble final : public LiveTranscriber {
public:
    LiveDouble(std::shared_ptr<FakeLiveFactory::Live> live, FakeLiveFactory::Script script)
        : live_(std::move(live)), script_(std::move(script)) {}
    // Plays the script in a fixed order: progress line, timed wait, gate, failure. Only a run that
    // passes them all sets prepared.
    void prepare(const ProgressFn& progress, std::stop_token stop) override {
        if (!script_.progressLine.empty() && progress) progress(0.5, script_.progressLine);
        const auto until = std::chrono::steady_clock::now() + script_.prepareTime;
        while (std::chrono::steady_clock::now() < until) {
            // The wait is cut into steps of 5 ms so that a stop request is noticed soon. With a
            // prepareTime of zero the loop is skipped.
            if (stop.stop_requested()) throw Cancelled{};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A script without a gate has an invalid future, which skips this loop. Otherwise the stop
        // request is looked at after each 5 ms the gate stays shut.
        while (script_.gate.valid() && script_.gate.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            if (stop.stop_requested()) throw Cancelled{};
        if (script_.prepareFailure) throw Error(*script_.prepareFailure);
        std::lock_guard guard(live_->mutex);
        live_->prepared = true;
    }
    void append(const audio::PcmBuffer& buffer) override {
        std::lock_guard guard(live_->mutex);
        // finished is set only after the finishTime sleep, so frames that arrive while finish() is
        // still sleeping are counted.
        if (!live_->finished) live_->appended += buffer.frameLength();
    }
    LiveResult finish() override {
        {
            // The lock is held only for the time stamp, so append and the test can use the state
            // during the sleep below.
            std::lock_guard guard(live_->mutex);
            live_->finishStarted = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(script_.finishTime);
        std::lock_guard guard(live_->mutex);
        live_->finished = true;
        live_->finishEnded = std::chrono::steady_clock::now();
        return script_.result;
    }

private:
    std::shared_ptr<FakeLiveFactory::Live> live_;
    FakeLiveFactory::Script script_;
};

}  // namespace

std::function<std::unique_ptr<MicrophoneInput>()> FakeMicrophone::factory() {
    // The function holds its own share of the state, so it keeps working after the FakeMicrophone
    // is gone.
    return [state = state_]() -> std::unique_ptr<MicrophoneInput> {
        {
            std::lock_guard guard(state->mutex);
            ++state->made;
            state->clock.reset();  // a new take's device clock starts afresh
        }
        return std::make_unique<MicrophoneDouble>(state);
    };
}

// Cuts the sound into buffers: 10000 frames go out as 4096, 4096 and 1808. The lock is held
// throughout, so a stop from another thread takes effect before or after the whole push, not in
// the middle.
void FakeMicrophone::push(std::int64_t frames, float value) {
    std::lock_guard guard(state_->mutex);
    // Read once, so all buffers of one push share a format. Without a set format the default
    // AudioFormat is used.
    const audio::AudioFormat format = state_->format.value_or(audio::AudioFormat{});
    while (frames > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, 4096));
        frames -= n;
        if (!state_->running || !state_->onBuffer || state_->paused) {
            // Only frames pushed while not running are counted here. Dropped frames do not move
            // the device clock either.
            state_->afterStop += state_->running ? 0 : n;
            continue;
        }
        auto buffer = constantBuffer(format, n, value);
        if (!state_->clock) state_->clock = std::chrono::steady_clock::now();
        // The buffer carries the time of its first frame, then the clock moves on by its length:
        // 4096 frames at 48000 Hz are about 85.3 ms. The next buffer so begins exactly where this
        // one ends.
        const auto began = *state_->clock;
        *state_->clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(double(n) / format.sampleRate));
        state_->onBuffer(*buffer, began);  // under the input's lock, as the sound server's loop lock
        state_->delivered += n;
    }
}

void FakeMicrophone::change() {
    MicrophoneInput::ChangeFn fn;
    {
        // The callback is copied under the lock but called after its release, so it may stop or
        // restart the microphone without a deadlock.
        std::lock_guard guard(state_->mutex);
        fn = state_->onChange;
    }
    if (fn) fn();
}

void FakeMicrophone::skip(double seconds) {
    // Leaves a gap between buffers: after skip(0.5) the next one begins 500 ms after the previous
    // one ended. Before the first start there is no clock and nothing happens.
    std::lock_guard guard(state_->mutex);
    if (state_->clock)
        *state_->clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

void FakeMicrophone::setTrouble(std::string trouble) {
    std::lock_guard guard(state_->mutex);
    state_->trouble = std::move(trouble);
}

void FakeSystemAudio::setTrouble(std::string trouble) {
    std::lock_guard guard(state_->mutex);
    state_->trouble = std::move(trouble);
}

void FakeMicrophone::setFormat(std::optional<audio::AudioFormat> format) {
    std::lock_guard guard(state_->mutex);
    state_->format = format;
}

void FakeMicrophone::setStartFailure(std::optional<std::string> failure) {
    std::lock_guard guard(state_->mutex);
    state_->startFailure = std::move(failure);
}

std::function<std::unique_ptr<SystemAudioSource>()> FakeSystemAudio::factory() {
    return [state = state_] { return std::make_unique<SystemDouble>(state); };
}

// Delivers at most 4800 frames, 100 ms, at a time. With a given start t, 9600 frames arrive as two
// buffers marked t and t + 100 ms. Without a sink the frames are dropped uncounted.
void FakeSystemAudio::push(std::int64_t frames, float value, std::optional<std::chrono::steady_clock::time_point> began) {
    std::lock_guard guard(state_->mutex);
    const audio::AudioFormat stereo{audio::SampleKind::float32, 48000, 2, false};
    while (frames > 0 && state_->sink) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, 4800));
        frames -= n;
        if (began) {
            // The buffer is destroyed when this statement ends, so the sink must copy what it
            // wants to keep.
            state_->sink->consume(*constantBuffer(stereo, n, value), *began);
            *began += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(n / 48000.0));
        } else {
            state_->sink->consume(*constantBuffer(stereo, n, value));
        }
    }
}

void FakeSystemAudio::setStartFailure(std::optional<std::string> failure) {
    std::lock_guard guard(state_->mutex);
    state_->startFailure = std::move(failure);
}

bool FakeSystemAudio::running() {
    std::lock_guard guard(state_->mutex);
    // The sink doubles as the running flag: it is set only by a start that succeeds and cleared by
    // stop.
    return state_->sink != nullptr;
}

std::function<std::shared_ptr<LiveTranscriber>(const std::string&, std::optional<Speaker>, LiveTranscriber::UpdateFn)>
FakeLiveFactory::factory() {
    // Captures this, unlike the other two factories, so the FakeLiveFactory must outlive the
    // returned function.
    return [this](const std::string& localeID, std::optional<Speaker> speaker, LiveTranscriber::UpdateFn onUpdate) {
        auto live = std::make_shared<Live>();
        live->localeID = localeID;
        live->speaker = speaker;
        live->onUpdate = std::move(onUpdate);
        Script script;
        {
            std::lock_guard guard(mutex_);
            // The loop does not stop at the first match, so the script added last for a speaker
            // wins. A speaker without one gets the default Script, which prepares at once and
            // gives an empty-handed default result.
            for (const auto& [who, s] : scripts_)
                if (who == speaker) script = s;
            made_.push_back(live);
        }
        return std::make_shared<LiveDouble>(live, script);
    };
}

void FakeLiveFactory::script(std::optional<Speaker> speaker, Script script) {
    std::lock_guard guard(mutex_);
    // Scripts are copied into a transcriber when it is made, so this affects only those made
    // afterwards.
    scripts_.emplace_back(speaker, std::move(script));
}

std::vector<std::shared_ptr<FakeLiveFactory::Live>> FakeLiveFactory::made() {
    std::lock_guard guard(mutex_);
    return made_;
}

std::shared_ptr<FakeLiveFactory::Live> FakeLiveFactory::last(std::optional<Speaker> speaker) {
    std::lock_guard guard(mutex_);
    // Searches from the newest, so a second recording's transcriber hides the first one's. Gives
    // null when the speaker has none.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        if ((*it)->speaker == speaker) return *it;
    return nullptr;
}

}  // namespace quillora::test
