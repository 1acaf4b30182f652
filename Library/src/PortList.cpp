// The port lister: candidate entries of the device directory, and the port
// list built on them with stable names and USB identity read from sysfs.
//
// A tty's sysfs entry, class/tty/<name>/device, leads to the USB interface
// (CDC-ACM ports) or to a usb-serial port below the interface (ttyUSB); the
// USB device that holds vendor, product and serial number is the interface's
// parent. Bluetooth and other ports have no USB ancestry and keep empty fields.
#include "Trevu/HardwareAPI/Discovery/Ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "Trevu/HardwareAPI/IO/PortClaim.h"

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, trailing blanks removed; empty when
// the file is absent or unreadable.
std::optional<std::string> ReadAttribute(const fs::path& file) {
    std::ifstream input(file);
    std::string line;
    if (!input || !std::getline(input, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

std::optional<std::uint16_t> ReadHexAttribute(const fs::path& file) {
    const std::optional<std::string> text = ReadAttribute(file);
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(*text, &used, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text->size()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The canonical path, or an empty one when `path` does not resolve.
fs::path Resolve(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? fs::path() : resolved;
}

// A candidate entry of the device directory and the port it resolves to.
struct Candidate {
    fs::directory_entry entry;
    SerialPortInfo port;
};

// The one walk over the device directory that every lister shares.
std::vector<Candidate> Candidates(const std::string& directory, DanglingLinks dangling) {
    std::vector<Candidate> found;
    std::error_code error;
    const fs::file_status status = fs::status(directory, error);
    // No such directory (nor a directory on the way to it): no ports.
    if (status.type() == fs::file_type::not_found) return found;
    if (error) throw fs::filesystem_error("cannot query the device directory", directory, error);
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        PortKind kind = PortKind::ACM;
        if (!KindFromName(entry.path().filename().string(), kind)) continue;
        fs::path device;
        if (dangling == DanglingLinks::kFail) {
            device = fs::canonical(entry.path());
        } else if (device = Resolve(entry.path()); device.empty()) {
            continue;
        }
        found.push_back({entry, {device.string(), kind}});
    }
    return found;
}

void ReadUsbDetails(const fs::path& sys_root, PortDetails& port) {
    const fs::path name = fs::path(port.device).filename();
    const fs::path device = Resolve(sys_root / "class" / "tty" / name / "device");
    if (device.empty()) return;
    const std::string subsystem = Resolve(device / "subsystem").filename().string();
    fs::path interface;
    if (subsystem == "usb-serial") {
        interface = device.parent_path();
    } else if (subsystem == "usb") {
        interface = device;
    } else {
        return;
    }
    const fs::path usb_device = interface.parent_path();
    port.vid = ReadHexAttribute(usb_device / "idVendor");
    port.pid = ReadHexAttribute(usb_device / "idProduct");
    port.serial_number = ReadAttribute(usb_device / "serial");
    port.manufacturer = ReadAttribute(usb_device / "manufacturer");
    port.product = ReadAttribute(usb_device / "product");
    port.interface = ReadAttribute(interface / "interface");
}

}  // namespace

bool KindFromName(const std::string& name, PortKind& kind) {
    if (name.find("ttyACM") != std::string::npos) {
        kind = PortKind::ACM;
    } else if (name.find("ttyUSB") != std::string::npos) {
        kind = PortKind::USB;
    } else if (name.find("rfcomm") != std::string::npos) {
        kind = PortKind::RFCOMM;
    } else {
        return false;
    }
    return true;
}

std::vector<SerialPortInfo> ListSerialPorts(const std::string& directory, DanglingLinks dangling) {
    std::vector<SerialPortInfo> ports;
    for (Candidate& candidate : Candidates(directory, dangling)) ports.push_back(std::move(candidate.port));
    return ports;
}

std::vector<PortDetails> ListPortDetails(const std::string& dev_root, const std::string& sys_root) {
    std::vector<PortDetails> ports;
    std::error_code error;
    std::map<std::string, std::size_t> index;  // device path -> position in ports
    for (const Candidate& candidate : Candidates(dev_root, DanglingLinks::kSkip)) {
        const std::string& device = candidate.port.path;
        auto found = index.find(device);
        if (found == index.end()) {
            found = index.emplace(device, ports.size()).first;
            ports.push_back({device, candidate.port.kind, {}, {}, {}, {}, {}, {}, {}, false});
        }
        if (candidate.entry.is_symlink(error)) {
            ports[found->second].links.push_back(candidate.entry.path().string());
        }
    }

    for (const char* folder : {"serial/by-id", "serial/by-path"}) {
        const fs::path directory = fs::path(dev_root) / folder;
        if (!fs::is_directory(directory, error)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
            const auto found = index.find(Resolve(entry.path()).string());
            if (found != index.end()) ports[found->second].links.push_back(entry.path().string());
        }
    }

    for (PortDetails& port : ports) {
        std::sort(port.links.begin(), port.links.end());
        ReadUsbDetails(sys_root, port);
        port.in_use = IO::IsInUse(port.device);
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortDetails& a, const PortDetails& b) { return a.device < b.device; });
    return ports;
}

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
