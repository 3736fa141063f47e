// live FILE [--speed X] [--streams N] [--lang en-US]: feeds N live transcribers at once, each
// in 4096-frame buffers of the record format at X times real time; prints each one's final
// segments and how long finish() took after the last buffer.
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
        samples.insert(samples.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
    });
    const double rate = AudioTools::recordFormat().sampleRate;
    const double audioSeconds = samples.size() / rate;

    std::mutex out;
    std::vector<std::jthread> threads;
    for (int s = 0; s < streams; ++s) {
        threads.emplace_back([&, s] {
            LegacyLive transcriber(lang, std::nullopt, [](const std::vector<Segment>&, const std::string&) {});
            transcriber.prepare({});
            auto buffer = audio::PcmBuffer::make(AudioTools::recordFormat(), 4096);
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at < samples.size(); at += 4096) {
                auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, samples.size() - at));
                // Each buffer is handed over when it would have been recorded.
                std::this_thread::sleep_until(start + std::chrono::duration<double>((at + n) / rate / speed));
                buffer->setFrameLength(n);
                std::copy_n(samples.data() + at, n, buffer->floatChannel(0));
                transcriber.append(*buffer);
            }
            const auto last = std::chrono::steady_clock::now();
            auto result = transcriber.finish();
            const double lag = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count();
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
    threads.clear();
    return 0;
}

const Registrar registrar("live", "live FILE [--speed X] [--streams N] [--lang en-US]", live);

}  // namespace
}  // namespace quillora::bench
