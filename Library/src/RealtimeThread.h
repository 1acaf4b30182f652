// What makes a thread fit for the servo loop: real-time priority, CPUs kept
// out of slow idle states, and asynchronous signals left to other threads.
// Set-up only: nothing here runs inside a cycle.
#pragma once

#include <signal.h>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {
namespace RealtimeThread {

// SCHED_FIFO for the calling thread at `wanted`, or, for a process whose
// rtprio limit is lower (an unprivileged user in a realtime group), at that
// limit. False where the process may have neither.
bool RaisePriority(int wanted);

// A request, held while the returned descriptor stays open, that keeps every
// CPU out of idle states slower to leave than 0 µs; -1 where the process may
// not make it. Closing the descriptor drops the request.
int HoldCpuLatency();

// While it lives, the calling thread blocks the asynchronous signals, so that
// a thread started meanwhile inherits that mask: a Ctrl-C then goes to a
// thread that handles it, such as Python's main thread, instead of
// interrupting the loop's waits. Faults still reach their handlers.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked();
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace RealtimeThread
}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
