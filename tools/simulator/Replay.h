// The arm states of a recording (an MCAP file of TrevuHardwareAPI.Recorder),
// for --replay: the simulated arm answers with them, one a request.
#pragma once

#include <string>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Morvex3.h"

namespace Trevu {
namespace Simulator {

// The position (/arm/pose) and velocity (/arm/twist) of every whole cycle, in
// the file's order; a file cut short gives its whole chunks. Throws
// std::runtime_error for a file that cannot be read, is not MCAP, holds
// chunks compressed in a way this build cannot read, or no cycle.
std::vector<HardwareAPI::Devices::Morvex3::State> LoadReplay(const std::string& path);

}  // namespace Simulator
}  // namespace Trevu
