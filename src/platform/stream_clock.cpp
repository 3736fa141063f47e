#include "platform/stream_clock.h"

#include <cmath>

namespace quillora::audio {

StreamClock::Outcome StreamClock::add(double origin, std::int64_t written) {
    const double limit = std::chrono::duration<double>(jitter).count();
    if (!origin_ || std::abs(origin - *origin_) <= limit) {
        origin_ = origin;
        candidate_.reset();
        return Outcome::followed;
    }
    if (candidate_ && std::abs(origin - candidate_->origin) <= limit && written != candidate_->written) {
        origin_ = origin;
        candidate_.reset();
        return Outcome::jumped;
    }
    // A repeat taken before any more sound came confirms nothing: the first one is kept.
    if (!candidate_ || std::abs(origin - candidate_->origin) > limit) candidate_ = Candidate{origin, written};
    return Outcome::doubted;
}

}  // namespace quillora::audio
