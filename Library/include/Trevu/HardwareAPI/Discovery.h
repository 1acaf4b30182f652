// Device discovery: candidate serial ports under /dev and time-limited probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"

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

// What a probe saw, for callers that want more than yes or no.
struct ArmProbe {
    bool answered = false;     // an arm's wakeup reply (Morvex3::kModelNumber) came
    Devices::DeviceInfo info;  // that reply's identity record
    UUID identifier;           // get_device_id, when asked for; else zeros
};
struct HandleProbe {
    bool answered = false;  // an info or a status message came
    bool has_info = false;  // it was the info message: `info` holds it
    Devices::HandleInfo info{};
    std::uint16_t device_id = 0;  // from either message
};

// The probes themselves, with each reply wait limited to `reply_timeout`
// seconds (ProbeMorvex3 and ProbeHandle use the device default). With
// `read_identifier`, an arm that answered is also asked for its identifier.
bool ProbeArm(const char* path, float reply_timeout, bool read_identifier, ArmProbe& result);
bool ProbeHandleDetails(const char* path, float reply_timeout, HandleProbe& result);

// What those probes ask, on a stream that is already open: the wakeup and
// the reply to it, with the same limits and results. The probes open the
// port, ask, and close it again.
bool AskArm(IO::SerialStream& stream, float reply_timeout, bool read_identifier, ArmProbe& result);
bool AskHandle(IO::SerialStream& stream, float reply_timeout, HandleProbe& result);

// The port kind a /dev entry's name shows; false when it shows none.
bool KindFromName(const std::string& name, PortKind& kind);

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
