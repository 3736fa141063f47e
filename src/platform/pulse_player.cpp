#include "platform/pulse_player.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/media_error.h"
#include "platform/media_reader.h"
#include "platform/pcm_buffer.h"
#include "platform/pulse_connection.h"
#include "platform/sound_file_reader.h"
#include "platform/swr_converter.h"
#include "platform/time_stretch.h"

namespace quillora::audio {
namespace {

constexpr int kOutputRate = 48000;
// The output buffer: small, so a new rate is heard soon and the position follows the sound.
constexpr pa_usec_t kTargetLatency = 150 * PA_USEC_PER_MSEC;

MediaError outputError(const std::string& reason) {
    return MediaError("The sound output could not be used (" + reason + ").", reason);
}

// The file's sound: FFmpeg's reader, or libsndfile for the files FFmpeg does not know.
struct Source {
    std::unique_ptr<MediaReader> media;
    std::unique_ptr<SoundFileReader> sound;
    AudioFormat format;
    double duration = 0;

    void open(const std::filesystem::path& file) {
        try {
            auto reader = std::make_unique<MediaReader>(file);
            if (!reader->hasAudio()) throw MediaError::file("played", file.filename().string(), "it holds no sound");
            format = reader->format();
            duration = reader->duration();
            media = std::move(reader);
        } catch (const MediaError& first) {
            // A file the import kept as it is may be one only the audio-file reader knows.
            std::unique_ptr<SoundFileReader> reader;
            try {
                reader = std::make_unique<SoundFileReader>(file);
            } catch (const MediaError&) {
                throw first;  // the media reader's description says more
            }
            format = reader->format();
            duration = static_cast<double>(reader->frames()) / format.sampleRate;
            sound = std::move(reader);
        }
    }

    std::uint32_t read(PcmBuffer& into, std::uint32_t frames) {
        return media ? media->read(into, frames) : sound->read(into, frames);
    }

    void seek(double seconds) {
        if (media) {
            media->seek(seconds);
        } else {
            sound->seek(static_cast<std::int64_t>(std::llround(seconds * format.sampleRate)));
        }
    }
};

}  // namespace

struct PulsePlayer::Impl {
    // Set on the caller's thread before playing; read by the sound server's thread.
    Source source;
    bool opened = false;
    AudioFormat output;  // 48 kHz float, the file's channels (at most two)
    std::unique_ptr<PulseConnection> pulse;
    std::function<void(const std::string&)> finished;

    // Guarded by the sound server's lock once `pulse` exists.
    float rate = 1;
    double position = 0;  // while not playing
    bool atEnd = false;
    bool playing = false;
    pa_stream* stream = nullptr;

    // One run of the stream, from play() to its end, a pause or a seek.
    struct Mark {
        std::int64_t frame;    // output frame where a stretch of one tempo begins
        double media;          // seconds into the file there
        double mediaPerFrame;  // seconds of the file per output frame
    };
    std::vector<Mark> marks;
    std::unique_ptr<SwrConverter> converter;
    std::unique_ptr<TimeStretch> stretch;
    std::unique_ptr<PcmBuffer> chunk;
    std::unique_ptr<PcmBuffer> converted;
    std::vector<float> pending;  // interleaved output not yet written
    std::size_t pendingAt = 0;
    std::int64_t produced = 0;     // output frames made in this run
    std::int64_t written = 0;      // output frames handed to the server in this run
    mutable double lastHeard = 0;  // the position never goes back within a run
    double runStart = 0;           // seconds into the file where the run began
    std::int64_t sourceFrames = 0;  // frames read from the file in this run
    bool sourceEnded = false;
    bool draining = false;

    // Locks the sound server's loop when there is one (nothing else runs before that).
    class Guard {
    public:
        explicit Guard(const Impl& impl) {
            if (impl.pulse) lock_.emplace(*impl.pulse);
        }

    private:
        std::optional<PulseConnection::Lock> lock_;
    };

    int channels() const { return output.channels; }
    std::size_t pendingFrames() const { return (pending.size() - pendingAt) / static_cast<std::size_t>(channels()); }
    double inputMedia() const { return runStart + static_cast<double>(sourceFrames) / source.format.sampleRate; }

    // Seconds into the file of an output frame of this run.
    double mediaAt(std::int64_t frame) const {
        if (marks.empty()) return position;
        auto it = std::upper_bound(marks.begin(), marks.end(), frame,
                                   [](std::int64_t f, const Mark& m) { return f < m.frame; });
        if (it == marks.begin()) return marks.front().media;
        const Mark& m = *(it - 1);
        double t = m.media + static_cast<double>(frame - m.frame) * m.mediaPerFrame;
        if (it != marks.end()) t = std::min(t, it->media);
        if (sourceEnded) t = std::min(t, inputMedia());
        return source.duration > 0 ? std::min(t, std::max(source.duration, inputMedia())) : t;
    }

    // Under the lock: what is being heard now. From the server's last timing report: frames
    // played minus the output's latency, moved on by the time since the report while playing.
    // (The library's own interpolation runs ahead of an output that is still busy with sound it
    // took before this stream began, and then holds the position still for seconds.)
    double heard() const {
        if (!stream || !playing) return position;
        const pa_timing_info* info = pa_stream_get_timing_info(stream);
        if (!info || marks.empty()) return marks.empty() ? position : marks.front().media;
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        double usec = static_cast<double>(pa_bytes_to_usec(static_cast<std::uint64_t>(std::max<std::int64_t>(info->read_index, 0)), spec)) -
                      static_cast<double>(info->sink_usec);
        if (info->playing) usec += static_cast<double>(pa_timeval_age(&info->timestamp));
        const auto frame = static_cast<std::int64_t>(std::max(0.0, usec) * kOutputRate / PA_USEC_PER_SEC);
        lastHeard = std::max(lastHeard, mediaAt(std::min(frame, written)));
        return lastHeard;
    }

    void appendPlain(const PcmBuffer& b) {
        const std::size_t n = b.frameLength();
        const std::size_t base = pending.size();
        pending.resize(base + n * static_cast<std::size_t>(channels()));
        for (int c = 0; c < channels(); ++c) {
            const float* plane = b.floatChannel(c);
            for (std::size_t i = 0; i < n; ++i) pending[base + i * static_cast<std::size_t>(channels()) + static_cast<std::size_t>(c)] = plane[i];
        }
    }

    void appendOutput(const PcmBuffer& b) {
        const std::size_t before = pending.size();
        if (stretch) {
            stretch->push(b, pending);
        } else {
            appendPlain(b);
        }
        produced += static_cast<std::int64_t>((pending.size() - before) / static_cast<std::size_t>(channels()));
    }

    void endStretch() {
        if (!stretch) return;
        const std::size_t before = pending.size();
        stretch->finish(pending);
        produced += static_cast<std::int64_t>((pending.size() - before) / static_cast<std::size_t>(channels()));
    }

    // A new stretch at the current rate, starting with the next frame read from the file.
    void beginStretch() {
        stretch.reset();
        if (rate != 1.0f) stretch = std::make_unique<TimeStretch>(output, rate);
        const double perFrame = static_cast<double>(rate) / kOutputRate;
        if (!marks.empty() && marks.back().frame == produced) marks.pop_back();
        marks.push_back({produced, inputMedia(), perFrame});
    }

    // Reads, converts and stretches the next piece of the file. Throws MediaError.
    void produce() {
        const std::uint32_t got = source.read(*chunk, chunk->capacity());
        if (got == 0) {
            if (converter->flush(*converted) && converted->frameLength() > 0) appendOutput(*converted);
            endStretch();
            sourceEnded = true;
            return;
        }
        sourceFrames += got;
        if (!converter->convert(*chunk, *converted))
            throw MediaError("The sound could not be converted for the output.", "conversion failed");
        if (converted->frameLength() > 0) appendOutput(*converted);
    }

    // Under the lock: ends the stream (what it still holds is dropped).
    void dropStream() {
        if (!stream) return;
        pa_stream* s = stream;
        stream = nullptr;
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        marks.clear();
        pending.clear();
        pendingAt = 0;
        stretch.reset();
    }

    // Under the lock, on the server's thread: playback ended by itself.
    void end(const std::string& failure) {
        if (!playing) return;
        position = failure.empty() ? std::max(heard(), inputMedia()) : heard();
        atEnd = failure.empty();
        playing = false;
        dropStream();
        if (finished) finished(failure);
    }

    static void onWrite(pa_stream* s, std::size_t bytes, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (s != self->stream || !self->playing || self->draining) return;
        const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(self->channels());
        const std::size_t want = std::max<std::size_t>(bytes / frameBytes, 1);
        try {
            while (self->pendingFrames() < want && !self->sourceEnded) self->produce();
        } catch (const std::exception& e) {
            self->end(e.what());
            return;
        }
        const std::size_t frames = std::min(want, self->pendingFrames());
        if (frames > 0) {
            if (pa_stream_write(s, self->pending.data() + self->pendingAt, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                self->end(outputError(pa_strerror(pa_context_errno(pa_stream_get_context(s)))).what());
                return;
            }
            self->pendingAt += frames * static_cast<std::size_t>(self->channels());
            self->written += static_cast<std::int64_t>(frames);
            if (self->pendingAt > (1u << 16)) {
                self->pending.erase(self->pending.begin(), self->pending.begin() + static_cast<std::ptrdiff_t>(self->pendingAt));
                self->pendingAt = 0;
            }
        }
        if (self->sourceEnded && self->pendingFrames() == 0) {
            // Everything is written: the end comes once the server has played it all.
            self->draining = true;
            if (pa_operation* op = pa_stream_drain(s, &Impl::onDrained, self)) pa_operation_unref(op);
        }
    }

    static void onDrained(pa_stream* s, int, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (s == self->stream) self->end({});
    }

    static void onState(pa_stream* s, void* data) {
        auto* self = static_cast<Impl*>(data);
        self->pulse->signal();
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (s == self->stream && !PA_STREAM_IS_GOOD(state))
            self->end(outputError(pa_strerror(pa_context_errno(pa_stream_get_context(s)))).what());
    }

    // On the caller's thread, without the lock: a connection that is up.
    void connect() {
        if (pulse) {
            Guard lock(*this);
            if (pulse->alive()) return;
        }
        if (pulse) {
            Guard lock(*this);
            dropStream();
        }
        pulse.reset();
        try {
            pulse = std::make_unique<PulseConnection>("Quillora");
        } catch (const MediaError& e) {
            throw outputError(e.reason());
        }
    }

    // Under the lock: a new run from `position`. Throws MediaError.
    void start() {
        dropStream();
        if (atEnd) position = 0;  // played to the end: again from the start
        atEnd = false;
        source.seek(position);
        converter = SwrConverter::make(source.format, output);
        if (!converter) throw MediaError("The sound could not be converted for the output.", "conversion failed");
        const auto chunkFrames = static_cast<std::uint32_t>(std::max(256.0, source.format.sampleRate / 50));
        chunk = PcmBuffer::make(source.format, chunkFrames);
        converted = PcmBuffer::make(output, static_cast<std::uint32_t>(chunkFrames * (kOutputRate / source.format.sampleRate)) + 1024);
        if (!chunk || !converted) throw MediaError("The sound could not be played (out of memory).", "out of memory");
        pending.clear();
        pendingAt = 0;
        produced = 0;
        written = 0;
        lastHeard = position;
        runStart = position;
        sourceFrames = 0;
        sourceEnded = false;
        draining = false;
        marks.clear();
        beginStretch();

        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kOutputRate, static_cast<std::uint8_t>(channels())};
        pa_stream* s = pa_stream_new(pulse->context(), "Playback", &spec, nullptr);
        if (!s) throw outputError(pulse->lastError());
        pa_stream_set_state_callback(s, &Impl::onState, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // server defaults, except the total latency
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
        // Corked until the first fill: the output then already runs at the latency asked for
        // (an idle output may still work in blocks of seconds and would swallow the start).
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(s, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            const std::string reason = pulse->lastError();
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_unref(s);
            throw outputError(reason);
        }
        const bool settled = pulse->waitUntil([s] {
            const pa_stream_state_t state = pa_stream_get_state(s);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!settled || pa_stream_get_state(s) != PA_STREAM_READY) {
            const std::string reason = settled ? pulse->lastError() : "the sound server did not answer in time";
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
            throw outputError(reason);
        }
        stream = s;
        playing = true;
        pa_stream_set_write_callback(s, &Impl::onWrite, this);
        // The server asked for its first fill before the callback was set.
        if (const std::size_t writable = pa_stream_writable_size(s); writable > 0 && writable != static_cast<std::size_t>(-1))
            onWrite(s, writable, this);
        if (stream != s) return;  // the first fill failed: already ended and reported
        if (!pulse->wait(pa_stream_cork(s, 0, &PulseConnection::signalStream, pulse.get())) && stream == s)
            throw outputError("the sound server did not answer in time");
    }

    // Under the lock: starts again from `position` if playing; a failure ends playback.
    void restartIfPlaying() {
        if (!playing) return;
        try {
            start();
        } catch (const std::exception& e) {
            playing = false;
            dropStream();
            if (finished) finished(e.what());
        }
    }
};

PulsePlayer::PulsePlayer() : impl_(std::make_unique<Impl>()) {}

PulsePlayer::~PulsePlayer() {
    stop();
    impl_->pulse.reset();  // joins the sound server's thread: no handler runs after this
}

void PulsePlayer::open(const std::filesystem::path& file) {
    stop();
    Impl::Guard lock(*impl_);
    impl_->opened = false;
    impl_->source = Source{};
    impl_->source.open(file);
    impl_->output = AudioFormat{SampleKind::float32, kOutputRate, std::min(impl_->source.format.channels, 2), false};
    impl_->position = 0;
    impl_->atEnd = false;
    impl_->opened = true;
}

double PulsePlayer::duration() const { return impl_->opened ? impl_->source.duration : 0; }

double PulsePlayer::position() const {
    Impl::Guard lock(*impl_);
    return impl_->heard();
}

void PulsePlayer::setPosition(double seconds) {
    if (!impl_->opened) return;
    Impl::Guard lock(*impl_);
    // A file whose length its container does not tell is not held to it.
    const double end = impl_->source.duration > 0 ? impl_->source.duration : 1e12;
    const double t = std::isfinite(seconds) ? std::clamp(seconds, 0.0, end) : 0.0;
    impl_->position = t;
    impl_->atEnd = false;
    impl_->restartIfPlaying();
}

void PulsePlayer::play() {
    if (!impl_->opened) return;
    impl_->connect();
    Impl::Guard lock(*impl_);
    if (impl_->playing) return;
    try {
        impl_->start();
    } catch (...) {
        impl_->playing = false;
        impl_->dropStream();
        throw;
    }
}

void PulsePlayer::pause() {
    Impl::Guard lock(*impl_);
    if (!impl_->playing) return;
    impl_->position = impl_->heard();
    impl_->playing = false;
    impl_->dropStream();
}

void PulsePlayer::stop() {
    Impl::Guard lock(*impl_);
    if (impl_->playing) impl_->position = impl_->heard();
    impl_->playing = false;
    impl_->dropStream();
}

void PulsePlayer::setRate(float rate) {
    if (!std::isfinite(rate)) return;
    rate = std::clamp(rate, 0.5f, 2.0f);
    Impl::Guard lock(*impl_);
    if (rate == impl_->rate) return;
    impl_->rate = rate;
    if (!impl_->playing || !impl_->stream) return;
    // What the old stretch holds is played at the old rate; the rest at the new one.
    try {
        impl_->endStretch();
        impl_->beginStretch();
    } catch (const std::exception& e) {
        impl_->end(e.what());
    }
}

bool PulsePlayer::isPlaying() const {
    Impl::Guard lock(*impl_);
    return impl_->playing;
}

void PulsePlayer::setFinishedHandler(std::function<void(const std::string& failure)> handler) {
    Impl::Guard lock(*impl_);
    impl_->finished = std::move(handler);
}

}  // namespace quillora::audio
