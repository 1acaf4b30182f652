// DeviceSearch: every candidate port probed at once, each on a thread of its
// own, with one deadline for all of them.
//
// Threads: the owner (one thread) starts the search and collects outcomes
// with WaitNext; the probe threads touch only the shared state below, under
// its mutex. A probe still running at the deadline is left to end on its own
// (each of its reply waits lasts the search's timeout rounded up to whole
// seconds, and one more at most) and its outcome is dropped; until it has ended, a later search
// waits before probing that port again, so two probes never share a port.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Trevu/HardwareAPI/Discovery/Ports.h"
#include "Trevu/HardwareAPI/Discovery/Probes.h"

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

enum class DeviceKind { Arm, Handle };

struct FoundDevice {
    PortDetails port;
    DeviceKind kind = DeviceKind::Arm;
    ArmProbe arm;        // for an arm
    HandleProbe handle;  // for a handle
};

// One port settled: what answered there, if anything did in time.
struct PortOutcome {
    std::string port;
    std::optional<FoundDevice> device;
};

class DeviceSearch {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the probes: on ttyACM ports the arm probe when `arms` (else the
    // handle probe when `handles`), on ttyUSB and rfcomm ports the handle
    // probe when `handles`; ports of no sought kind are not probed. Arms are
    // asked for their identifier too. `timeout` (seconds, > 0) is the
    // deadline for every port; a reply wait is never cut shorter.
    DeviceSearch(std::vector<PortDetails> ports, bool arms, bool handles, double timeout);
    ~DeviceSearch();
    DeviceSearch(const DeviceSearch&) = delete;
    DeviceSearch& operator=(const DeviceSearch&) = delete;

    // Ports being probed.
    std::size_t size() const { return probed_; }

    // The next settled port: a probe's result, or a port whose deadline
    // passed. Waits at most until `until`; false when none was settled by
    // then or every port has already been reported.
    bool WaitNext(PortOutcome& outcome, Clock::time_point until);
    bool Done() const { return reported_ == probed_; }

    // The state the probe threads share with the owner (DeviceSearch.cpp).
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::size_t probed_ = 0;
    std::size_t reported_ = 0;
};

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
