// SignalGuard: zero force first when a signal ends or stops the process.
//
// A program stopped by SIGTERM (systemd, a closing terminal, kill), SIGHUP,
// SIGQUIT, SIGUSR1 and the like dies without running any of its own code,
// and Ctrl-Z (SIGTSTP) freezes it: either way the last force sent would stay
// on the hand. While at least one guard lives, a handler writes each guarded
// port's zero-force request first, then lets the signal do what it would
// have done without it:
// - a signal at its default action (the first guard takes every such one,
//   and the loops take again any that a program sets back to SIG_DFL later,
//   within a fraction of a second): the default action, as before (the same
//   exit status, the same core dump). A stopped process holds the forces at
//   zero until it continues; the loops then go on from their next deadline.
// - a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS),
//   whatever handler was there (a traceback dumper, a test runner's): that
//   handler, called as the kernel would have called it. A handler installed
//   after the guard's and that calls the one before it (as traceback dumpers
//   do) comes to the same; one that does not (a signal.signal handler for
//   a crash signal set after the loop started) is the program's alone. After
//   a crash signal whose handler let the process go on, the forces stay at
//   zero for good.
// Any other signal the program handles itself (Python's SIGINT, a handler
// set with signal.signal) or ignores is left to it. The handler runs on an
// alternate signal stack on the loop's and the reader's threads and on the
// thread that started the loop (unless that thread has one of its own
// already, which serves as well), so that a stack overflow still zeroes.
// Nothing covers SIGKILL, _exit or a power cut: the device is then left with
// its last force.
//
// The zero is always the last request on the wire: a write of the loop in
// flight is waited for before the zero goes out, and no write starts once
// the zero is due (see ZeroEveryPort).
//
// Threads: a guard is made and dropped by its loop's controlling or loop
// thread (never inside a cycle); BeginWrite and EndWrite run on the loop
// thread around every request it writes, lock-free. The handler takes no
// lock and calls only async-signal-safe functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

class SignalGuard {
public:
    static constexpr std::size_t kLongestRequest = 16;

    // Guards the port `fd` with the request that sets zero force; fd -1 (a
    // stream without a descriptor) guards nothing. Installs the handlers
    // with the first guard of the process.
    SignalGuard(int fd, const std::uint8_t* zero_request, std::size_t length);
    // Restores the default disposition of the signals it handled once the
    // last guard is gone, where the program has not changed them since.
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

    // Around each write to the port. BeginWrite is false while a signal holds
    // the forces at zero: the request must not go out (the handler has sent
    // the zero); EndWrite only follows a BeginWrite that returned true.
    bool BeginWrite();
    void EndWrite();
    // True while a signal holds every guarded port at zero force.
    static bool Holding();
    // The crash signal that holds the forces at zero for good, or 0.
    static int Crashed();
    // Takes again the signals whose disposition went back to the default
    // since (a program's signal.signal(SIGINT, SIG_DFL)). A few system calls
    // per signal: between cycles, a few times a second. Never waits for a
    // lock: does nothing while a guard is being made or dropped.
    static void Rearm();
    // Gives the calling thread an alternate signal stack, kept for the
    // thread's life, unless it has one already.
    static void ProvideAlternateStack();

    // One guarded port in the process-wide table (SignalGuard.cpp).
    struct Slot;

private:
    Slot* slot_ = nullptr;
    int pid_ = 0;  // a child made by fork has forgotten the parent's guards
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
