// Command-line options of the device simulator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Faults.h"

namespace Trevu {
namespace Simulator {

enum class DeviceKind { Arm, Handle };

struct Options {
    DeviceKind device = DeviceKind::Arm;
    // A symbolic link to place on the port (for example a ttyACM0 that
    // discovery lists); empty for none.
    std::string link;
    bool trace = false;
    // The handle answers a status request with the byte-stuffed status report
    // instead of the status message.
    bool status_report = false;
    // Read commands from standard input while running (see the usage text).
    bool control = false;
    FaultPlan fault;
    // arm: the identifier it reports (wakeup and get_device_id); the
    // built-in one when not given.
    std::optional<std::array<std::uint8_t, 16>> identifier;
    // arm: a recording whose positions and velocities it answers with; empty for none.
    std::string replay;
};

// Parses argv. On a usage error (or --help) prints to stderr (stdout for
// --help) and returns false with exit_code set.
bool ParseOptions(int argc, char** argv, Options& options, int& exit_code);

}  // namespace Simulator
}  // namespace Trevu
