// The candidate serial ports with what the system knows of each: the stable
// names that point at it and, for a USB port, the USB device's identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Trevu/HardwareAPI/Discovery.h"

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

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

// One record per port that a candidate entry of `dev_root` (the names of
// ListSerialPorts) resolves to, sorted by device path. Unlike
// ListSerialPorts, a dangling candidate link is skipped rather than fatal: a
// stale link must not hide the ports that are there. `sys_root` is where
// sysfs is mounted; a missing sysfs only leaves the USB fields empty.
std::vector<PortDetails> ListPortDetails(const std::string& dev_root = "/dev",
                                         const std::string& sys_root = "/sys");

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
