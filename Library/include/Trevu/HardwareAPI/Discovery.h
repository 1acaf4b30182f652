// Device discovery: candidate serial ports under /dev and time-limited probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

enum class PortKind : std::int32_t { ACM = 1, USB = 2, RFCOMM = 3 };

struct SerialPortInfo {
    std::string path;  // canonical absolute path
    PortKind kind;     // from the scanned entry's own name
};

// Entries of `directory` whose names contain "ttyACM", "ttyUSB" or "rfcomm",
// in listing order, each resolved to its canonical path. A missing directory
// gives no ports; any other filesystem failure (a dangling matching link
// among them) throws std::filesystem::filesystem_error.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& directory = "/dev");

// Probes, each meant to run on a worker thread of its own: 1 when a device of
// the sought kind answered the wakeup on the port, else 0.
std::int32_t ProbeMorvex3(const char* path);
std::int32_t ProbeHandle(const char* path);

constexpr std::chrono::seconds kMorvex3ProbeLimit{3};
constexpr std::chrono::seconds kHandleProbeLimit{5};

// Runs ProbeHandle on a worker thread and waits for it as every probe is
// waited for: true only when a handle answered within the limit.
bool IsHandlePort(const char* path);

std::vector<std::string> DetectMorvex3s(const std::string& directory = "/dev");
std::vector<std::string> DetectHandles(const std::string& directory = "/dev");
std::vector<std::string> DetectWiredHandles(const std::string& directory = "/dev");
std::vector<std::string> DetectWirelessHandles(const std::string& directory = "/dev");

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
