// SignalGuard: zero force first when a signal ends or stops the process.
//
// A program stopped by SIGTERM (systemd, a closing terminal, kill), SIGHUP,
// SIGQUIT, SIGUSR1 and the like dies without running any of its own code,
// and Ctrl-Z (SIGTSTP) freezes it: either way the last force sent would stay
// on the hand. While at least one guard lives, every such signal whose
// disposition was the default when the first guard was made gets a handler
// that writes each guarded port's zero-force request, then lets the default
// action happen as before (the same exit status, the same core dump). A
// stopped process holds the forces at zero until it continues; the loops
// then go on from their next deadline. Crashes (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) get the same, as far as async-signal-safe calls allow.
// Signals the program handles itself (Python's SIGINT, a handler set with
// signal.signal) are left alone. Nothing covers SIGKILL, _exit or a power
// cut: the device is then left with its last force.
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
    // True while a stop signal holds every guarded port at zero force.
    static bool Holding();

    // One guarded port in the process-wide table (SignalGuard.cpp).
    struct Slot;

private:
    Slot* slot_ = nullptr;
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
