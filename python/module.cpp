// Entry point of the TrevuHardwareAPI extension module: registers the
// transport and framing classes, the module functions and the device classes.
#include <cmath>
#include <iostream>

#include "Bindings.h"
#include "Trevu/HardwareAPI/Devices/Device.h"
#include "Trevu/HardwareAPI/Discovery.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Version.h"

namespace API = Trevu::HardwareAPI;
namespace py = pybind11;

namespace Trevu {
namespace HardwareAPI {
namespace Python {

Devices::Kinematics::Vector3 FirstThree(const std::vector<float>& values, const char* name) {
    if (values.size() < 3) {
        throw py::value_error(std::string(name) + " must hold at least 3 values, got " +
                              std::to_string(values.size()));
    }
    return {values[0], values[1], values[2]};
}

Devices::Kinematics::Vector3 FiniteThree(const std::vector<float>& values, const char* name) {
    const Devices::Kinematics::Vector3 three = FirstThree(values, name);
    for (std::size_t i = 0; i < three.size(); ++i) {
        if (!std::isfinite(three[i])) {
            throw py::value_error(std::string(name) + " must hold finite values, got " +
                                  py::repr(py::float_(values[i])).cast<std::string>() +
                                  " at index " + std::to_string(i));
        }
    }
    return three;
}

py::object ToPythonUUID(const UUID& identifier) {
    static const char digits[] = "0123456789abcdef";
    char text[32];
    for (std::size_t i = 0; i < identifier.data.size(); ++i) {
        text[2 * i] = digits[identifier.data[i] >> 4];
        text[2 * i + 1] = digits[identifier.data[i] & 0x0F];
    }
    return py::module_::import("uuid").attr("UUID")(py::arg("hex") = py::str(text, sizeof text));
}

py::dict WakeupDict(const Devices::DeviceInfo& info) {
    py::dict result;
    result["device_id"] = info.device_id;
    result["device_model_number"] = info.device_model_number;
    result["hardware_version"] = info.hardware_version;
    result["firmware_version"] = info.firmware_version;
    result["device_id_ext"] = ToPythonUUID(info.device_id_ext);
    return result;
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu

PYBIND11_MODULE(TrevuHardwareAPI, m) {
    m.doc() = "Python Implementation of the Trevu Hardware API";

    py::class_<API::IO::SerialStream>(m, "SerialStream")
        .def(py::init([](const char* path) { return new API::IO::SerialStream(path, true); }),
             "Initialize the serial stream", py::call_guard<py::gil_scoped_release>());

    py::class_<API::UUID>(m, "UUID")
        .def(py::init<>())
        .def("bytes", [](const API::UUID& identifier) {
            return std::vector<std::uint8_t>(identifier.data.begin(), identifier.data.end());
        });

    py::class_<API::Devices::Device>(m, "Device");

    m.def("get_cpp_version", [] { return std::string(API::kLibraryVersion); },
          "Get the version of the CPP library");
    m.def("print_cpp_version", [] { std::cout << "Library version: " << API::kLibraryVersion << std::endl; },
          "Print the version of the CPP library");

    // DeviceCall: Ctrl-C ends the probing, and the probes' log lines are handed over.
    using API::Python::DeviceCall;
    m.def("detect_morvex3s", [] { return API::Discovery::DetectMorvex3s(); },
          "detect available morvex3 devices", py::call_guard<DeviceCall>());
    m.def("detect_handles", [] { return API::Discovery::DetectHandles(); }, "detect available handles",
          py::call_guard<DeviceCall>());
    m.def("detect_wired_handles", [] { return API::Discovery::DetectWiredHandles(); },
          "detect available wired handles", py::call_guard<DeviceCall>());
    m.def("detect_wireless_handles", [] { return API::Discovery::DetectWirelessHandles(); },
          "detect available wireless handles", py::call_guard<DeviceCall>());

    API::Python::RegisterMorvex3(m);
    API::Python::RegisterHandle(m);
    // Additions, after everything of the documented order.
    API::Python::RegisterDiscovery(m);
    API::Python::RegisterSession(m);
    API::Python::RegisterServo(m);

    m.attr("__version__") = "dev";
}
