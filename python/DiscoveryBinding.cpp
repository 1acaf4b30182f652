// Python side of the port list and the parallel device search: list_ports,
// find_devices and their record classes PortInfo and FoundDevice, and the
// wakeup and status exchanges that tools probing a port themselves read from
// the message tables.
#include <cmath>
#include <cstring>

#include "Bindings.h"
#include "Trevu/HardwareAPI/Discovery/DeviceSearch.h"
#include "Trevu/HardwareAPI/Discovery/Ports.h"
#include "Trevu/HardwareAPI/Slip.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Discovery::DeviceKind;
using Discovery::DeviceSearch;
using Discovery::FoundDevice;
using Discovery::PortDetails;

// How often the wait looks at the interpreter's signals (Ctrl-C).
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Only RFCOMM is reported as "wireless"; every other PortKind comes out as "wired".
const char* PortKindName(Discovery::PortKind kind) {
    return kind == Discovery::PortKind::RFCOMM ? "wireless" : "wired";
}

// An empty optional becomes None and a present one becomes a str, so the properties and the repr
// of PortInfo show the same value.
py::object Optional(const std::optional<std::string>& value) {
    return value ? py::object(py::str(*value)) : py::object(py::none());
}

// A present vid or pid of 0 still comes back as the int 0; only an empty optional gives None.
py::object Optional(const std::optional<std::uint16_t>& value) {
    return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// An arm's info is its wakeup reply, so the arm case is handed to WakeupDict. A handle's dict
// always carries the same four keys: the three info keys are None when the handle gave no info, so
// callers can index them without checking.
py::dict DeviceInfoDict(const FoundDevice& device) {
    if (device.kind == DeviceKind::Arm) return WakeupDict(device.arm.info);
    py::dict info;
    // A handle that answered with its status message gave its id alone.
    const Discovery::HandleProbe& handle = device.handle;
    info["device_id"] = handle.device_id;
    if (handle.has_info) {
        info["device_model_number"] = handle.info.device_model_number;
        info["hardware_version"] = handle.info.hardware_version;
        info["firmware_version"] = handle.info.firmware_version;
    } else {
        info["device_model_number"] = py::none();
        info["hardware_version"] = py::none();
        info["firmware_version"] = py::none();
    }
    return info;
}

// The sought identifier as its 16 bytes: a uuid.UUID or its text.
UUID IdentifierArgument(const py::object& identifier) {
    const py::object uuid_class = py::module_::import("uuid").attr("UUID");
    py::object value = identifier;
    // Text goes through uuid.UUID, so any spelling it accepts works. A UUID instance, including
    // one of a subclass, passes as it is, and any other type is rejected.
    if (py::isinstance<py::str>(identifier)) {
        value = uuid_class(identifier);  // ValueError for text that is no UUID
    } else if (!py::isinstance(identifier, uuid_class)) {
        throw py::type_error("identifier must be a uuid.UUID or its text, not " +
                             std::string(py::str(py::type::of(identifier).attr("__name__"))));
    }
    // UUID.bytes is the 16-byte form of the value, and the copy fills result.data from its start.
    const std::string bytes = py::bytes(value.attr("bytes"));
    UUID result;
    std::memcpy(result.data.data(), bytes.data(), result.data.size());
    return result;
}

// Both flags are reset first, so only the names in kinds count. Repeats are harmless: ("arm",
// "arm") sets arms alone.
void KindsArgument(const py::object& kinds, bool& arms, bool& handles) {
    arms = handles = false;
    // A str is itself iterable, so without this check "arm" would be read as the kinds 'a', 'r'
    // and 'm'.
    if (py::isinstance<py::str>(kinds) || !py::isinstance<py::iterable>(kinds)) {
        throw py::type_error("kinds must be a sequence of \"arm\" and \"handle\"");
    }
    for (const py::handle kind : py::reinterpret_borrow<py::iterable>(kinds)) {
        // A non-str item becomes the empty name, which reaches the error below with the item's own
        // repr.
        const std::string name = py::isinstance<py::str>(kind) ? kind.cast<std::string>() : "";
        if (name == "arm") {
            arms = true;
        } else if (name == "handle") {
            handles = true;
        } else {
            throw py::value_error("unknown device kind " + std::string(py::repr(kind)) +
                                  " (\"arm\" or \"handle\")");
        }
    }
    // Reached when kinds is an empty iterable, for example ().
    if (!arms && !handles) throw py::value_error("kinds names no device kind");
}

// Validates every argument before any port is touched. It lists the ports with the lock released,
// then drains the search in waits of at most kSignalCheckInterval. That keeps Ctrl-C responsive,
// because the lock is retaken and signals are run after each 100 ms slice. The overall timeout is
// handed to DeviceSearch, and the devices found come back ordered by port path.
std::vector<FoundDevice> FindDevices(const py::object& kinds, double timeout, const py::object& identifier,
                                     const py::object& progress, const std::string& dev_root,
                                     const std::string& sys_root) {
    bool arms = false;
    bool handles = false;
    KindsArgument(kinds, arms, handles);
    // NaN and infinity fail isfinite; 0 and negative values fail the second test.
    if (!std::isfinite(timeout) || timeout <= 0) {
        throw py::value_error("timeout must be a positive number of seconds");
    }
    std::optional<UUID> sought;
    // With an identifier, kinds=("handle",) is an error. kinds=("arm", "handle") is accepted, but
    // the handles are dropped.
    if (!identifier.is_none()) {
        sought = IdentifierArgument(identifier);
        // Only arms carry an identifier.
        if (!arms) {
            throw py::value_error("an identifier is sought among arms: kinds must hold \"arm\"");
        }
        // Clearing handles keeps the search from probing for handles at all, since none could
        // match.
        handles = false;
    }
    // Checked up front so that a bad callback fails before any port is probed, not at the first
    // settled port.
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be callable");
    }

    // Listing reads the filesystem under dev_root and sys_root, so it runs without the interpreter
    // lock.
    std::vector<PortDetails> ports;
    {
        py::gil_scoped_release release;
        ports = Discovery::ListPortDetails(dev_root, sys_root);
    }
    DeviceSearch search(std::move(ports), arms, handles, timeout);
    // total is the denominator that progress receives; settled then counts 1, 2, … up to it.
    const std::size_t total = search.size();
    std::size_t settled = 0;
    std::vector<FoundDevice> found;
    while (!search.Done()) {
        Discovery::PortOutcome outcome;
        bool got = false;
        {
            py::gil_scoped_release release;
            // Returns false when nothing settled before the deadline, now plus 100 ms.
            got = search.WaitNext(outcome, DeviceSearch::Clock::now() + kSignalCheckInterval);
        }
        // Runs the signal handlers with the lock held. A KeyboardInterrupt from Ctrl-C leaves
        // find_devices as a Python exception.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // A slice that ended without an outcome just loops back for another wait.
        if (!got) continue;
        ++settled;
        // A port counts only if a device answered there and, when an identifier is sought, that
        // arm's 16 identifier bytes equal it.
        const bool wanted =
            outcome.device && (!sought || outcome.device->arm.identifier.data == sought->data);
        if (!progress.is_none()) {
            // progress sees every settled port: silent ones with None, and devices that do not
            // match the identifier. An exception it raises ends find_devices.
            progress(outcome.port, outcome.device ? py::cast(*outcome.device) : py::none(), settled, total);
        }
        if (!wanted) continue;
        found.push_back(std::move(*outcome.device));
        // Ports still pending get no progress call once the sought arm has been found.
        if (sought) break;  // the one device sought; the other ports need not be waited for
    }
    // Sorting by path makes the order independent of which device answered first; equal paths keep
    // their arrival order.
    std::stable_sort(found.begin(), found.end(), [](const FoundDevice& a, const FoundDevice& b) {
        return a.port.device < b.port.device;
    });
    return found;
}

// Publishes the wakeup tables for tools that probe ports themselves. Each size and model_at is
// shifted by one for the leading code byte: a table reply_size of 20 becomes a size of 21, and
// model byte 3 of the body is index 4 of the reply.
py::dict WakeupExchange() {
    namespace Arm = Devices::Morvex3Messages;
    namespace Handle = Devices::HandleMessages;
    // The single request value below serves both kinds only while the two tables agree; if they
    // diverge, the build fails here.
    static_assert(Arm::Wakeup.request_code == Handle::Wakeup.request_code, "one wakeup code for both");
    const auto reply = [](const char* kind, std::size_t size, std::size_t model_at, int model) {
        py::dict entry;
        entry["kind"] = kind;
        entry["size"] = size;
        entry["model_at"] = model_at;
        entry["model"] = model;
        return entry;
    };
    py::dict replies;
    // The replies are keyed by their first byte, so a reader can tell an arm from a handle by that
    // byte alone.
    replies[py::int_(Arm::Wakeup.reply_code)] =
        reply("arm", 1 + Arm::Wakeup.reply_size, 1 + Devices::DeviceInfo::kModelNumberAt,
              Devices::Morvex3::kModelNumber);
    replies[py::int_(Handle::Info.code)] =
        reply("handle", 1 + Handle::Info.size, 1 + Handle::kInfoModelNumberAt, Handle::kHandleModelNumber);
    py::dict exchange;
    exchange["request"] = Arm::Wakeup.request_code;
    exchange["replies"] = replies;
    return exchange;
}

// The report_size counts the code byte, the decoded body and the closing END with nothing escaped.
// A decoded size of 10 gives 12; each escaped byte on the wire adds more.
py::dict StatusExchange() {
    namespace Handle = Devices::HandleMessages;
    py::dict exchange;
    exchange["request"] = Handle::StatusRequest.request_code;
    exchange["message_code"] = Handle::StatusMessage.code;
    exchange["message_size"] = 1 + Handle::StatusMessage.size;
    exchange["report_code"] = Handle::StatusReport.code;
    exchange["report_size"] = 1 + Handle::kStatusReportDecodedSize + 1;
    exchange["report_end"] = Slip::END;
    return exchange;
}

}  // namespace

void RegisterDiscovery(py::module_& module) {
    // No py::init is bound, so Python gets PortInfo objects only from list_ports.
    py::class_<PortDetails>(module, "PortInfo", "A candidate serial port, as list_ports() describes it.")
        .def_property_readonly(
            "device", [](const PortDetails& port) { return port.device; },
            "The port's path, all links resolved.")
        .def_property_readonly(
            "kind", [](const PortDetails& port) { return PortKindName(port.kind); },
            "\"wired\" (ttyACM, ttyUSB) or \"wireless\" (rfcomm).")
        .def_property_readonly(
            "links", [](const PortDetails& port) { return port.links; },
            "Symbolic links to the port (candidate names, serial/by-id, "
            "serial/by-path).")
        .def_property_readonly(
            "vid", [](const PortDetails& port) { return Optional(port.vid); }, "USB vendor id, or None.")
        .def_property_readonly(
            "pid", [](const PortDetails& port) { return Optional(port.pid); }, "USB product id, or None.")
        .def_property_readonly(
            "serial_number", [](const PortDetails& port) { return Optional(port.serial_number); },
            "USB serial number, or None.")
        .def_property_readonly(
            "manufacturer", [](const PortDetails& port) { return Optional(port.manufacturer); },
            "USB manufacturer text, or None.")
        .def_property_readonly(
            "product", [](const PortDetails& port) { return Optional(port.product); },
            "USB product text, or None.")
        .def_property_readonly(
            "interface", [](const PortDetails& port) { return Optional(port.interface); },
            "USB interface text, or None.")
        .def_property_readonly(
            "in_use", [](const PortDetails& port) { return port.in_use; },
            "True when a ServoLoop of this process drives the port, or another process holds "
            "a write lock (flock) on it, as a ServoLoop there does. Found without opening the "
            "port.")
        .def("__repr__", [](const PortDetails& port) {
            // The repr shows only device, kind, vid, pid and serial_number; links and the USB
            // texts are left out.
            return "PortInfo(device=" + std::string(py::repr(py::str(port.device))) + ", kind='" +
                   PortKindName(port.kind) + "', vid=" + std::string(py::repr(Optional(port.vid))) +
                   ", pid=" + std::string(py::repr(Optional(port.pid))) +
                   ", serial_number=" + std::string(py::repr(Optional(port.serial_number))) + ")";
        });

    // Like PortInfo, this has no constructor in Python; its objects come from find_devices and
    // from its progress calls.
    py::class_<FoundDevice>(module, "FoundDevice", "A device that answered find_devices().")
        .def_property_readonly(
            "port", [](const FoundDevice& device) { return device.port.device; },
            "The port's path; open it with SerialStream.")
        .def_property_readonly(
            "kind",
            [](const FoundDevice& device) { return device.kind == DeviceKind::Arm ? "arm" : "handle"; },
            "\"arm\" or \"handle\".")
        .def_property_readonly("info", &DeviceInfoDict,
                               "The wakeup reply as a dict (for an arm, as device_wakeup_dict()).")
        .def_property_readonly(
            "identifier",
            [](const FoundDevice& device) -> py::object {
                // A handle carries no identifier, so None is returned.
                if (device.kind != DeviceKind::Arm) return py::none();
                return ToPythonUUID(device.arm.identifier);
            },
            "The arm's get_device_id() as a uuid.UUID; None for a handle.")
        .def_property_readonly(
            "links", [](const FoundDevice& device) { return device.port.links; },
            "Symbolic links to the port, as PortInfo.links.")
        .def("__repr__", [](const FoundDevice& device) {
            // The identifier is computed as the property computes it, so the repr and the property
            // agree.
            const py::object identifier =
                device.kind == DeviceKind::Arm ? ToPythonUUID(device.arm.identifier) : py::none();
            const char* kind = device.kind == DeviceKind::Arm ? "arm" : "handle";
            return "FoundDevice(port=" + std::string(py::repr(py::str(device.port.device))) + ", kind='" +
                   kind + "', identifier=" + std::string(py::repr(identifier)) + ")";
        });

    module.def("wakeup_exchange", &WakeupExchange,
               "The wakeup exchange as each device answers it, from the library's message tables: "
               "{\"request\": the wakeup request's code (both devices), \"replies\": {reply code: "
               "{\"kind\": \"arm\" or \"handle\", \"size\": the whole reply in bytes, its code included, "
               "\"model_at\": the index of its model byte in the reply, \"model\": the model number of that "
               "kind}}}. Opens no port.");

    module.def("status_exchange", &StatusExchange,
               "The handle's status exchange, from the library's message table: {\"request\": the status "
               "request's code, \"message_code\", \"message_size\": the status message's code and its size "
               "before the user data, its code included, \"report_code\", \"report_size\": the framed status "
               "report's code and its size with nothing escaped, its code and closing END included, "
               "\"report_end\": the END that closes the report}. Opens no port.");

    // The arguments are converted before the call guard releases the lock, and the returned vector
    // after the lock is back. ListPortDetails itself runs unlocked.
    module.def(
        "list_ports",
        [](const std::string& dev_root, const std::string& sys_root) {
            return Discovery::ListPortDetails(dev_root, sys_root);
        },
        py::arg("dev_root") = "/dev", py::arg("sys_root") = "/sys", py::call_guard<py::gil_scoped_release>(),
        "List the candidate serial ports (ttyACM, ttyUSB, rfcomm), with their stable links "
        "and, for USB ports, vendor, product and serial number. Opens no port.");

    // There is no call guard here: FindDevices calls progress and checks signals, so it must hold
    // the lock, and it releases it only around the blocking parts.
    module.def("find_devices", &FindDevices, py::arg("kinds") = py::make_tuple("arm", "handle"),
               py::arg("timeout") = 3.0, py::arg("identifier") = py::none(), py::arg("progress") = py::none(),
               py::arg("dev_root") = "/dev", py::arg("sys_root") = "/sys",
               "Probe every candidate port at once and return the devices that answered within "
               "timeout seconds. With identifier, return only the arm with that identifier, as "
               "soon as it answers. progress(port, device, settled, total) is called as each "
               "port is settled; device is None where nothing answered.");
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
