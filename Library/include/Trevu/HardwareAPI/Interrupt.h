// Interrupting waits: a check that the host program installs (the Python
// module installs one that runs the interpreter's signal handlers, so that
// Ctrl-C ends a wait) and that every wait for a reply calls now and then.
//
// The library itself knows nothing of the host: without a check installed a
// wait costs nothing extra. A wait that finds its bytes at once never calls
// the check; a wait that has to poll calls it about every kCheckPeriodMs.
#pragma once

#include <atomic>
#include <chrono>

namespace Trevu {
namespace HardwareAPI {
namespace Interrupt {

// Returns true when the waiting thread should give up. Called on the waiting
// thread, possibly a worker thread of discovery; it must not block.
using Check = bool (*)();

constexpr int kCheckPeriodMs = 50;

// Installs the check for every thread (null removes it).
void SetCheck(Check check);

// True once a wait on this thread was ended by the check (or the thread's
// link was cancelled); every later wait on this thread then fails at once,
// until Clear. Lets one interrupted operation give up all of its waits (a
// reply and its drain) in one go.
bool Requested();
void Clear();

// For the life of a Link, the waits of the thread that made it also end once
// `cancelled` is set: a thread that starts a worker (a discovery probe) and is
// interrupted while it waits for it passes the interruption on this way.
class Link {
public:
    explicit Link(const std::atomic<bool>* cancelled);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
};

// One wait's view of the check: the first poll starts the period's clock.
class Poll {
public:
    // True when the check ended this wait (Requested() is then true too).
    bool Interrupted();

private:
    bool started_ = false;
    std::chrono::steady_clock::time_point next_check_{};
};

}  // namespace Interrupt
}  // namespace HardwareAPI
}  // namespace Trevu
