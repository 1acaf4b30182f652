// Entry point of the extension module TrevuHardwareAPI._native: registers the
// classes and functions in the module's order, each part from its binding
// file. The package TrevuHardwareAPI (python/TrevuHardwareAPI/__init__.py)
// re-exports all of it, beside its pure-Python tools.
#include <iostream>

#include "Bindings.h"
#include "RemoteBinding.h"
#include "Trevu/HardwareAPI/Devices/Device.h"
#include "Trevu/HardwareAPI/Discovery.h"
#include "Trevu/HardwareAPI/Version.h"

namespace API = Trevu::HardwareAPI;
namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
    // Everything is registered under the package's name, which is where
    // programs reach it: classes then carry __module__ "TrevuHardwareAPI"
    // (their reprs, docstring signatures and pickled references say so), and
    // the submodule is TrevuHardwareAPI.effects.
    m.attr("__name__") = "TrevuHardwareAPI";
    m.doc() = "Python Implementation of the Trevu Hardware API";

    API::Python::RegisterSerialStream(m);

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
    API::Python::InstallInterruptCheck();
    API::Python::RegisterLogBridge(m);
    API::Python::RegisterEffects(m);
    API::Python::RegisterRemote(m);
    API::Python::RegisterHandleReader(m);
    API::Python::RegisterServoLoop(m);
    m.def(
        "get_include",
        [] {
            // Beside the module: the package's include folder (CMakeLists.txt installs it).
            const py::module_ path = py::module_::import("os.path");
            const py::object native = py::module_::import("TrevuHardwareAPI._native");
            return path.attr("join")(path.attr("dirname")(native.attr("__file__")), "include")
                .cast<std::string>();
        },
        "The folder that holds the C header of a compiled force law, "
        "Trevu/HardwareAPI/Servo/ForceLaw.h: give it to the C compiler (cc -I FOLDER) to "
        "build a law for effects.CompiledEffect against the installed package.");
    API::Python::RegisterRecorder(m);

    m.attr("__version__") = "dev";
    m.attr("__name__") = "TrevuHardwareAPI._native";
}
