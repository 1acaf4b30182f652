// The detection calls: the probes run one port at a time over the port lister.
#include "Trevu/HardwareAPI/Discovery.h"

#include <algorithm>
#include <initializer_list>

#include "Trevu/HardwareAPI/Interrupt.h"

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

namespace {

// Probes, one port at a time, each listed port whose kind is among `kinds`, with every probe
// bounded by `limit`, and returns the paths that answered in the lister's order; an empty list
// when none did.
std::vector<std::string> Detect(const std::string& directory, std::initializer_list<PortKind> kinds,
                                std::int32_t (*probe)(const char*), std::chrono::seconds limit) {
    std::vector<std::string> found;
    for (const SerialPortInfo& port : ListSerialPorts(directory)) {
        // An interrupt request ends the scan before the next port; the paths found so far are
        // still returned.
        if (Interrupt::Requested()) break;
        if (std::find(kinds.begin(), kinds.end(), port.kind) == kinds.end()) continue;
        if (ProbeWithLimit(probe, port.path.c_str(), limit)) found.push_back(port.path);
    }
    return found;
}

std::vector<std::string> DetectHandlesOn(const std::string& directory,
                                         std::initializer_list<PortKind> kinds) {
    // Every handle search shares one probe and one limit; only the port kinds differ.
    return Detect(directory, kinds, ProbeHandle, kHandleProbeLimit);
}

}  // namespace

std::vector<std::string> DetectMorvex3s(const std::string& directory) {
    // Only ACM ports are probed here.
    return Detect(directory, {PortKind::ACM}, ProbeMorvex3, kMorvex3ProbeLimit);
}

std::vector<std::string> DetectHandles(const std::string& directory) {
    // Takes the union of the kinds that the two narrower handle searches below use.
    return DetectHandlesOn(directory, {PortKind::ACM, PortKind::USB, PortKind::RFCOMM});
}

std::vector<std::string> DetectWiredHandles(const std::string& directory) {
    return DetectHandlesOn(directory, {PortKind::USB});
}

std::vector<std::string> DetectWirelessHandles(const std::string& directory) {
    return DetectHandlesOn(directory, {PortKind::RFCOMM});
}

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
