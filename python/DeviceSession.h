// What a device object shares with its stream in Python: the stream's state
// as properties, close(), with-blocks and a repr naming class, port and state
// (AddDeviceSessionMembers, used by Morvex3 and Handle). SerialStream's own
// members (SerialStreamBinding.cpp) use the same helpers.
#pragma once

#include <optional>
#include <string>

#include "Bindings.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

// "open", "failed" or "closed".
const char* StreamState(const IO::SerialStream& stream);
// "<module.Class port='/dev/ttyACM0' open>" for the object and its stream.
std::string DescribeStream(py::handle self, const IO::SerialStream& stream);
// SerialStream.close() (SerialStreamBinding.cpp): closes the stream; later
// calls on it fail at once, as on a failed stream.
void CloseStream(IO::SerialStream& stream);
// Closes a device's stream when no Python object but the device (through its
// keep-alive reference) holds it any more.
void CloseStreamIfLastHolder(IO::SerialStream* stream);

// Adds port, closed, failed, close(), __enter__, __exit__ and __repr__ to a
// device class. before_close runs first when the stream still works (the arm
// sends a zero force there).
template <typename Class, typename BeforeClose>
void AddDeviceSessionMembers(Class& device_class, BeforeClose before_close) {
    using Device = typename Class::type;
    device_class
        .def_property_readonly(
            "port",
            [](const Device& device) -> std::optional<std::string> {
                const char* port = device.stream->Port();
                if (port == nullptr) return std::nullopt;
                return std::string(port);
            },
            "The path of the device's stream, or None.")
        .def_property_readonly(
            "closed", [](const Device& device) { return !device.stream->IsOpen(); },
            "True once the device's stream has no open port.")
        .def_property_readonly(
            "failed", [](const Device& device) { return device.stream->Failed(); },
            "True once the device's stream has failed: every call then returns its failure "
            "values at once.")
        .def(
            "close",
            [before_close](Device& device) {
                if (device.stream->IsOpen() && !device.stream->Failed()) before_close(device);
                CloseStreamIfLastHolder(device.stream);
            },
            "Let go of the device: closes its stream unless another object still holds it.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](py::object self, py::object, py::object, py::object) { self.attr("close")(); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def("__repr__", [](py::object self) { return DescribeStream(self, *self.cast<Device&>().stream); });
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
