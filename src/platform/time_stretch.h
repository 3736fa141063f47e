#pragma once
#include <memory>
#include <vector>

#include "platform/pcm_buffer.h"

struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace quillora::audio {

// Plays sound faster or slower without changing its pitch (libavfilter's "atempo"). One
// instance per stretch of sound at one tempo: a new tempo takes a new instance, after finish()
// has handed out what the old one held.
class TimeStretch {
public:
    // Tempo 0.5 to 2 (2 = twice as fast). Throws MediaError when the filter cannot be set up.
    TimeStretch(const AudioFormat& format, double tempo);
    ~TimeStretch();
    TimeStretch(const TimeStretch&) = delete;
    TimeStretch& operator=(const TimeStretch&) = delete;

    double tempo() const { return tempo_; }
    // Stretches in.frameLength() frames (float planes of the format) and appends what comes out,
    // interleaved, to `out`. The filter holds some frames back until later calls.
    void push(const PcmBuffer& in, std::vector<float>& out);
    // The end of this stretch: appends every frame still held back.
    void finish(std::vector<float>& out);

private:
    void collect(std::vector<float>& out);

    AudioFormat format_;
    double tempo_;
    long long pts_ = 0;
    bool finished_ = false;
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace quillora::audio
