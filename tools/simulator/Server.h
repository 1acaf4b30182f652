// The simulator's main loop: requests in from the port, replies out.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Faults.h"
#include "SimulatedDevice.h"
#include "Trace.h"

namespace Trevu {
namespace Simulator {

class Server {
public:
    // master: the pty master (non-blocking). The objects must outlive Run.
    // control: a descriptor whose lines are the device's commands (--control),
    // or -1.
    Server(int master, SimulatedDevice& device, FaultInjector& faults, const Tracer& tracer,
           int control = -1);

    // Serves until *stop becomes non-zero. Signals in `unblocked` are let in
    // only while the loop waits, so a signal handler that sets *stop is seen
    // at once. Returns 0, or 1 after a fatal error on the port.
    int Run(const volatile std::sig_atomic_t* stop, const sigset_t& unblocked);

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        Clock::time_point due;
        Transmission transmission;
    };

    // How long the host may pause in the middle of a request before the
    // device gives up on it.
    static constexpr std::chrono::milliseconds kIncompleteRequestLimit{200};

    bool ReadInput();
    void ProcessInput();
    void Act(const Step& step, const std::uint8_t* request);
    void SendDue(Clock::time_point now);
    void Write(const Transmission& transmission);
    // Reads what waits on the control descriptor and acts on its whole lines.
    void ReadControl();

    int master_;
    SimulatedDevice& device_;
    FaultInjector& faults_;
    const Tracer& tracer_;
    std::vector<std::uint8_t> input_;
    Clock::time_point last_input_;
    std::deque<Pending> pending_;
    int control_ = -1;
    std::string control_input_;
};

}  // namespace Simulator
}  // namespace Trevu
