// live FILE [--speed X] [--streams N] [--lang en-US]: feeds N live transcribers at once, each
// in 4096-frame buffers of the record format at X times real time; prints each line as it
// becomes final ("final_at": seconds of the stream's clock), then each one's final segments,
// how long finish() took after the last buffer, and the processor time the streams took per
// second of audio and stream (preparation excluded).
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "command.h"
#include "engine/audio_tools.h"
#include "engine/legacy_live.h"

namespace quillora::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The file is decoded once into a sample vector that the stream threads only read, and the
// transcribers are prepared one after another before any thread starts. Each thread then paces its
// own buffers, finishes its transcriber and prints the result, while callbacks print lines as they
// become final. One mutex guards the output together with each stream's start time and printed
// count. Processor time is that of the whole process, user and system together, read before the
// threads start and after they have ended.
double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

int live(const Args& args) {
    if (args.positional().empty()) {
        std::cerr << "live FILE [--speed X] [--streams N] [--lang en-US]\n";
        return 2;
    }
    const double speed = args.real("--speed", 1.0);
    const int streams = static_cast<int>(args.number("--streams", 1));
    const std::string lang = args.value("--lang", "en-US");

    std::vector<float> samples;
    AudioTools::read(args.positional().front(), AudioTools::recordFormat(), [&](const audio::PcmBuffer& b, double) {
        // Decoding the whole file up front keeps its cost out of both the pacing and the processor
        // time.
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    const double rate = AudioTools::recordFormat().sampleRate;
    const double audioSeconds = samples.size() / rate;

    std::mutex out;
    struct Stream {
        std::unique_ptr<LegacyLive> transcriber;
        Clock::time_point start;
        std::size_t printed = 0;
    };
    // Sized once and not grown afterwards: callbacks and threads hold references to the elements,
    // which a reallocation would leave dangling.
    std::vector<Stream> all(static_cast<std::size_t>(streams));
    for (int s = 0; s < streams; ++s) {
        auto& stream = all[static_cast<std::size_t>(s)];
        stream.transcriber = std::make_unique<LegacyLive>(
            lang, std::nullopt, [&out, &stream, s, speed](const std::vector<Segment>& segments, const std::string&) {
                // Read before the lock, so waiting for another stream's output does not make the
                // line look later.
                const auto now = Clock::now();
                std::lock_guard lock(out);
                // Wall time is scaled to the stream's clock: at speed 4, a line that comes 2.5 s
                // after the start is final at 10 s.
                const double at = std::chrono::duration<double>(now - stream.start).count() * speed;
                // The list is treated as cumulative: with 3 lines printed and 5 segments passed
                // in, only indexes 3 and 4 are written.
                for (std::size_t i = stream.printed; i < segments.size(); ++i)
                    std::cout << nlohmann::json{{"stream", s}, {"final_at", at}, {"start", segments[i].start},
                                                {"end", segments[i].end}, {"text", segments[i].text}}
                                     .dump()
                              << std::endl;
                // The mark never moves back, so a shorter list cannot cause lines to be printed
                // twice.
                stream.printed = std::max(stream.printed, segments.size());
            });
        stream.transcriber->prepare({});
    }

    const double cpuStart = cpuMs();
    std::vector<std::jthread> threads;
    for (int s = 0; s < streams; ++s) {
        threads.emplace_back([&, s] {
            auto& stream = all[static_cast<std::size_t>(s)];
            auto& transcriber = *stream.transcriber;
            auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), 4096);
            {
                std::lock_guard lock(out);
                stream.start = Clock::now();
            }
            const auto start = stream.start;
            // Due times are counted from the common start, not from the previous buffer, so small
            // delays do not add up, and a late stream catches up without sleeping. At 16000 frames
            // per second and speed 2, the first buffer would be due after 4096 / 16000 / 2 = 0.128
            // s.
            for (std::size_t at = 0; at < samples.size(); at += 4096) {
                // The last buffer may be shorter: 10000 samples go out as 4096, 4096 and 1808.
                auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, samples.size() - at));
                // Each buffer is handed over when it would have been recorded.
                std::this_thread::sleep_until(start + std::chrono::duration<double>((at + n) / rate / speed));
                buffer->setFrameLength(n);
                std::copy_n(samples.data() + at, n, buffer->floatChannel(0));
                transcriber.append(*buffer);
            }
            const auto last = Clock::now();
            auto result = transcriber.finish();
            const double lag = std::chrono::duration<double, std::milli>(Clock::now() - last).count();
            // Held until the thread's end, so the segments and the closing line of one stream stay
            // together.
            std::lock_guard lock(out);
            for (const auto& seg : result.segments)
                std::cout << nlohmann::json{{"stream", s}, {"start", seg.start}, {"end", seg.end}, {"text", seg.text}}.dump()
                          << "\n";
            std::cout << nlohmann::json{{"stream", s}, {"audio_s", audioSeconds}, {"lag_ms", lag},
                                        {"complete", result.complete}, {"segments", result.segments.size()}}
                             .dump()
                      << std::endl;
        });
    }
    // Destroying a jthread joins it, so this waits for all streams; the processor time must be
    // read after it.
    threads.clear();
    // 6000 ms spent on 60 s of audio in 2 streams is reported as 6000 / 60 / 2 = 50.
    const double cpu = cpuMs() - cpuStart;
    std::cout << nlohmann::json{{"streams", streams},
                                {"cpu_ms_per_audio_s_and_stream", audioSeconds > 0 ? cpu / audioSeconds / streams : 0}}
                     .dump()
              << std::endl;
    all.clear();
    return 0;
}

const Registrar registrar("live", "live FILE [--speed X] [--streams N] [--lang en-US]", live);

}  // namespace
}  // namespace quillora::bench
