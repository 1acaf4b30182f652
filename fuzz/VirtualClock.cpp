// The whole-second clock of the fuzz executables. They are linked with
// --wrap=time, so the library's time() calls land in __wrap_time: the clock
// starts at a fixed instant and moves only when a fuzz stream sees a wait
// that makes no progress (FuzzStream.h).
#include <ctime>

#include "FuzzStream.h"

namespace TrevuFuzz {
namespace VirtualClock {

namespace {
std::time_t now = 1000000000;
}  // namespace

std::time_t Now() { return now; }

void Advance() { ++now; }

}  // namespace VirtualClock
}  // namespace TrevuFuzz

extern "C" std::time_t __wrap_time(std::time_t* result) {
    const std::time_t now = TrevuFuzz::VirtualClock::Now();
    if (result != nullptr) *result = now;
    return now;
}
