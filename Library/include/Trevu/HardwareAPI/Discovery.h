// Device discovery: where to look and how. One mechanism in three layers,
// each in Discovery/:
// - Ports.h: the port lister (ListSerialPorts) and the port list with stable
//   names and USB identity (ListPortDetails) built on it;
// - Probes.h: one port asked whether an arm or a handle answers there;
// - DeviceSearch.h: every port of the list probed at once, one deadline.
// The detection calls below are the probes run one port at a time over
// ListSerialPorts, each within its probe limit.
#pragma once

#include <string>
#include <vector>

#include "Trevu/HardwareAPI/Discovery/DeviceSearch.h"
#include "Trevu/HardwareAPI/Discovery/Ports.h"
#include "Trevu/HardwareAPI/Discovery/Probes.h"

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

// The canonical paths of the ports where a device answered, in the order of
// ListSerialPorts (whose filesystem errors propagate). Arms are looked for on
// ttyACM ports; handles on every kind, wired ones on ttyUSB, wireless ones on
// rfcomm. A Ctrl-C of the caller (Interrupt) ends the search early.
std::vector<std::string> DetectMorvex3s(const std::string& directory = "/dev");
std::vector<std::string> DetectHandles(const std::string& directory = "/dev");
std::vector<std::string> DetectWiredHandles(const std::string& directory = "/dev");
std::vector<std::string> DetectWirelessHandles(const std::string& directory = "/dev");

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
