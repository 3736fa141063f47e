/*
 * Reads the system clock in whole microseconds and shifts it to the 2001 epoch.
 */
#include "core/date.h"

#include <chrono>

namespace quillora {

Date Date::now() {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromUnix(static_cast<double>(us) / 1e6);
}

}  // namespace quillora
