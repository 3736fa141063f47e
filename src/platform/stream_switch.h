#pragma once
#include <algorithm>
#include <chrono>

#include "platform/pcm_buffer.h"
#include "platform/pulse_connection.h"

namespace quillora::audio::stream_switch {

// The steps every tap takes to change from its record stream to one on another device, on the
// connection's loop thread under its lock. A `Tap` has `stream` and `next` (the one being
// switched to), `handover` (a StreamHandover), `handoverTimer` (a LoopTimer), the streams'
// numbers `currentId` and `nextId`, `takeOverDue`, `connection`, `fragment`, `end`, and
// `out(buffer, began)` for the track and `takeOver()`.

// How long the old device records for a new one that runs but has not delivered yet (a device
// that was idle delivers once it has played what it had rendered ahead, up to about 2 s), and for
// itself to reach the cut once the new one delivered, beyond a fragment.
constexpr std::chrono::milliseconds firstSoundLimit{3000};
constexpr std::chrono::milliseconds cutLimit{1000};

// A buffer of stream `id`: the current stream's goes out (up to the cut while another takes
// over), the next one's waits for the handover.
template <typename Tap>
void deliver(Tap& tap, int id, const PcmBuffer& buffer, std::chrono::steady_clock::time_point began) {
    if (id == tap.nextId && tap.next) {
        const bool first = !tap.handover.cutSet();
        tap.handover.next(buffer, began);
        if (first && tap.stream && tap.stream->running())
            tap.handoverTimer.start(tap.connection->api(), tap.fragment + cutLimit, [&tap] { tap.takeOver(); });
    } else if (id == tap.currentId) {
        tap.handover.current(buffer, began, [&tap](const PcmBuffer& b, auto t) { tap.out(b, t); });
    } else {
        return;
    }
    if (tap.next && !tap.takeOverDue &&
        (tap.handover.reachedCut() || (tap.handover.cutSet() && !(tap.stream && tap.stream->running())))) {
        tap.takeOverDue = true;
        tap.connection->defer([&tap, id = tap.nextId] {
            if (id == tap.nextId) tap.takeOver();
        });
    }
}

// The stream being switched to runs: the old one records until it delivers (bounded), or it
// takes over at once when the old one records nothing.
template <typename Tap>
void nextRuns(Tap& tap, int id) {
    tap.connection->defer([&tap, id] {
        if (id != tap.nextId || !tap.next) return;
        if (tap.stream && tap.stream->running())
            tap.handoverTimer.start(tap.connection->api(), firstSoundLimit + tap.fragment, [&tap] { tap.takeOver(); });
        else
            tap.takeOver();
    });
}

// The stream being switched to becomes the current one. What the old one still holds, up to the
// cut, is handed over first; the caller then lets `handover` send the new one's sound.
template <typename Tap>
void changeStreams(Tap& tap) {
    tap.handoverTimer.cancel();
    if (tap.stream) {
        // Its sound after the cut is not needed.
        if (const auto cut = tap.handover.cut()) tap.stream->endAt(tap.end ? std::min(*tap.end, *cut) : *cut);
        tap.stream->drain();
    }
    tap.stream = std::move(tap.next);
    tap.currentId = tap.nextId;
    tap.nextId = 0;
}

}  // namespace quillora::audio::stream_switch
