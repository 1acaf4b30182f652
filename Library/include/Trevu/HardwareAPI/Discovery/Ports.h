// The candidate serial ports under a device directory: the one lister that
// discovery, the device search and the port list are built on.
#pragma once

#include <cstdint>
#include <optional>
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

// The port kind a /dev entry's name shows; false when it shows none.
bool KindFromName(const std::string& name, PortKind& kind);

// What to do with a candidate entry that does not resolve (a link to a port
// that is gone).
enum class DanglingLinks {
    kFail,  // throw std::filesystem::filesystem_error, as the detection calls do
    kSkip,  // leave it out: a stale link must not hide the ports that are there
};

// Entries of `directory` whose names contain "ttyACM", "ttyUSB" or "rfcomm",
// in listing order, each resolved to its canonical path. A missing directory
// gives no ports; any other filesystem failure throws
// std::filesystem::filesystem_error, and so does a dangling matching link
// unless `dangling` says to skip it.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& directory = "/dev",
                                            DanglingLinks dangling = DanglingLinks::kFail);

// A port with what the system knows of it: the stable names that point at it
// and, for a USB port, the USB device's identity.
struct PortDetails {
    std::string device;  // canonical path of the port
    PortKind kind;       // from the first name that listed it
    // Symbolic links to the port: candidate names in the device directory
    // and the entries of its serial/by-id and serial/by-path folders; sorted.
    std::vector<std::string> links;
    // From sysfs, for USB ports only; empty where the system has no value.
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> interface;
    // A servo loop of this process drives the port, or another process holds
    // a write lock on it (IO::IsInUse); found without opening the port.
    bool in_use = false;
};

// One record per port that a candidate entry of `dev_root` resolves to (the
// entries of ListSerialPorts, dangling links skipped), sorted by device path.
// `sys_root` is where sysfs is mounted; a missing sysfs only leaves the USB
// fields empty.
std::vector<PortDetails> ListPortDetails(const std::string& dev_root = "/dev",
                                         const std::string& sys_root = "/sys");

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
