// The monotonic clock in nanoseconds and its timespec form: the one pair of
// helpers behind every deadline of the library (reply waits, the servo loop's
// grid, the signal guard's bounded wait). Async-signal-safe.
#pragma once

#include <time.h>

#include <cstdint>

namespace Trevu {
namespace HardwareAPI {
namespace MonotonicClock {

constexpr std::int64_t kSecondNs = 1000000000;

inline std::int64_t ToNs(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * kSecondNs + time.tv_nsec;
}

inline timespec ToTimespec(std::int64_t ns) {
    timespec time;
    time.tv_sec = static_cast<time_t>(ns / kSecondNs);
    time.tv_nsec = static_cast<long>(ns % kSecondNs);
    return time;
}

// CLOCK_MONOTONIC now, in nanoseconds.
inline std::int64_t NowNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return ToNs(now);
}

}  // namespace MonotonicClock
}  // namespace HardwareAPI
}  // namespace Trevu
