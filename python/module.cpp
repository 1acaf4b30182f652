// Entry point of the TrevuHardwareAPI extension module: registers the
// transport and framing classes, the module functions and the device classes.
#include <iostream>

#include "Bindings.h"
#include "Trevu/HardwareAPI/Devices/Device.h"
#include "Trevu/HardwareAPI/Discovery.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Version.h"

namespace API = Trevu::HardwareAPI;
namespace py = pybind11;

PYBIND11_MODULE(TrevuHardwareAPI, m) {
    m.doc() = "Python Implementation of the Trevu Hardware API";

    py::class_<API::IO::SerialStream>(m, "SerialStream")
        .def(py::init([](const char* path) {
                 // A stream on the device that a loop of this process drives
                 // could only write among the loop's requests.
                 if (path != nullptr && API::IO::IsClaimedHere(path)) {
                     throw std::runtime_error(
                         "this port is driven by a running ServoLoop: stop the loop before opening it");
                 }
                 return new API::IO::SerialStream(path, true);
             }),
             "Initialize the serial stream", py::call_guard<py::gil_scoped_release>());

    py::class_<API::UUID>(m, "UUID").def(py::init<>()).def("bytes", [](const API::UUID& identifier) {
        return std::vector<std::uint8_t>(identifier.data.begin(), identifier.data.end());
    });

    py::class_<API::Devices::Device>(m, "Device");

    m.def(
        "get_cpp_version", [] { return std::string(API::kLibraryVersion); },
        "Get the version of the CPP library");
    m.def(
        "print_cpp_version", [] { std::cout << "Library version: " << API::kLibraryVersion << std::endl; },
        "Print the version of the CPP library");

    // DeviceCall: Ctrl-C ends the probing, and the probes' log lines are handed over.
    using API::Python::DeviceCall;
    m.def(
        "detect_morvex3s", [] { return API::Discovery::DetectMorvex3s(); },
        "detect available morvex3 devices", py::call_guard<DeviceCall>());
    m.def(
        "detect_handles", [] { return API::Discovery::DetectHandles(); }, "detect available handles",
        py::call_guard<DeviceCall>());
    m.def(
        "detect_wired_handles", [] { return API::Discovery::DetectWiredHandles(); },
        "detect available wired handles", py::call_guard<DeviceCall>());
    m.def(
        "detect_wireless_handles", [] { return API::Discovery::DetectWirelessHandles(); },
        "detect available wireless handles", py::call_guard<DeviceCall>());

    API::Python::RegisterMorvex3(m);
    API::Python::RegisterHandle(m);
    // Additions, after everything of the documented order.
    API::Python::RegisterDiscovery(m);
    API::Python::RegisterSession(m);
    API::Python::RegisterServo(m);

    m.attr("__version__") = "dev";
}
