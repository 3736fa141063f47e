#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTimer>

#include "core/transcript.h"
#include "engine/live_transcriber.h"
#include "engine/microphone_input.h"
#include "engine/qt/recorder_control.h"
#include "engine/system_audio_source.h"
#include "platform/microphone_permission.h"

namespace quillora {

// The recording engine: the microphone into one track file and, for a meeting, this computer's
// own sound into a second, a live transcript per track, pause and resume, and on stop the mixed
// and compressed result. A QObject of the main thread; everything that blocks (the sound
// server, the transcribers' preparation and finish, mixing, compression) runs on one worker
// lane of its own, in order, and comes back by queued calls that carry the take's number.
class Recorder final : public RecorderControl {
    Q_OBJECT
public:
    // The seams. Empty members take the system's.
    struct Services {
        std::function<std::unique_ptr<MicrophoneInput>()> microphone;
        std::function<std::shared_ptr<LiveTranscriber>(const std::string& localeID, std::optional<Speaker> speaker,
                                                       LiveTranscriber::UpdateFn onUpdate)>
            live;
        std::shared_ptr<audio::MicrophonePermission> permission;
        std::function<void(const std::filesystem::path& a, const std::filesystem::path& b, double offsetB,
                           const std::filesystem::path& to)>
            mix;
        std::function<std::filesystem::path(const std::filesystem::path&)> compress;
    };

    // Makes the source of this computer's sound for a meeting; while empty, meetings record the
    // microphone alone.
    static std::function<std::unique_ptr<SystemAudioSource>()> systemAudioFactory;

    // Touches no sound server.
    explicit Recorder(QObject* parent = nullptr);
    explicit Recorder(Services services, QObject* parent = nullptr);
    // Waits for the lane's current step and lets go of a take under way (its files stay, as
    // after a crash).
    ~Recorder() override;

    bool canRecordMeeting() const override { return static_cast<bool>(systemAudioFactory); }

    void start(const std::filesystem::path& folder, const std::string& localeID, bool meeting,
               std::function<void(bool)> done) override;
    void stop(std::function<void(std::optional<RecorderResult>)> done) override;
    void cancel(std::function<void()> done) override;
    void pause() override;
    void resume() override;

    // Read afresh from the take while nothing is told of their changes (no tick runs then).
    double elapsed() const override;
    float level() const override;
    QString error() const override;

    // Whether the take under way has its "Others" track.
    bool meeting() const { return meeting_; }

    // What a track of the take under way holds so far (measurements and tests).
    struct TrackStats {
        bool exists = false;
        std::optional<std::chrono::steady_clock::time_point> firstBuffer;
        std::int64_t frames = 0;
        double filled = 0;  // seconds of silence put in for sound that never came
    };
    TrackStats trackStats(bool others) const;

    // Each tick publishes the elapsed time, the level and the taps' trouble, and wakes the main
    // thread: ten times a second while something shows the level, else once a second, and not at
    // all while nothing is told of those changes and no live text is made.
    static constexpr int levelTickMilliseconds = 100;
    static constexpr int quietTickMilliseconds = 1000;
    // While neither a level is shown nor live text made, the taps take their sound in fragments
    // this long; a take of one track lets its microphone's sound gather a fragment long, so a
    // plain take wakes the process about once a second.
    static constexpr int quietFragmentMilliseconds = 1000;
    // Shorter tracks are not kept.
    static constexpr double minimumSeconds = 0.3;

    struct Take;
    class Lane;
    struct Mailbox;
    // The take's configuration-change callback: posted to the recorder, dropped for another take.
    static std::function<void()> changeNotice(std::shared_ptr<Mailbox> mb, std::uint64_t gen);

    struct Ending;

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    void adjustTick();
    void started(std::shared_ptr<Take> take);
    void failed(std::uint64_t gen, const std::string& error);
    void progress(std::uint64_t gen, const std::string& status);
    void noted(std::uint64_t gen, const std::string& note);
    void liveUpdate(std::uint64_t gen, std::optional<Speaker> speaker, std::vector<Segment> segments, std::string text);
    void update(std::optional<Speaker> speaker, std::vector<Segment> segments, std::string text);
    void resumed(std::uint64_t gen, const std::optional<std::string>& error);
    void configurationChanged(std::uint64_t gen);
    void restarted(std::uint64_t gen, const std::optional<std::string>& error);
    void tornDown(std::uint64_t gen, std::shared_ptr<Ending> ending);
    void finishStop(std::uint64_t gen, std::shared_ptr<Ending> ending);
    void cancelled(std::uint64_t gen);
    void tick();
    bool ticking() const;
    std::string trouble() const;
    // What the take says now, as a tick publishes it.
    double takeElapsed() const;
    float takeLevel() const;
    bool writeFailed() const;
    double offset() const;
    void stopTimer();
    void endTake();

    Services services_;
    std::shared_ptr<Mailbox> mailbox_;
    std::unique_ptr<Lane> lane_;
    QTimer* timer_ = nullptr;

    std::uint64_t generation_ = 0;
    std::shared_ptr<Take> take_;  // set once a start succeeded, until the take has ended
    bool meeting_ = false;
    bool resuming_ = false;
    bool restarting_ = false;
    bool changedAgain_ = false;
    std::optional<std::chrono::milliseconds> fragmentApplied_;  // what the take's taps were told
    bool micMissed_ = false;  // the microphone's tap was without a sound server for a while
    bool sysMissed_ = false;  // the same for this computer's sound
    QString troubleShown_;    // the taps' sentence shown in error, taken back once sound is back
    std::function<void(bool)> startDone_;
    std::function<void(std::optional<RecorderResult>)> stopDone_;
    std::function<void()> cancelDone_;
    std::vector<Segment> micLines_;
    std::vector<Segment> sysLines_;
    std::string micVol_;
    std::string sysVol_;
};

}  // namespace quillora
