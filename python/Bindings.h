// Shared pieces of the binding layer: registration entry points, the servo
// loop's hold on a device and the deprecation warning. The argument checks and
// conversions are in Conversions.h, the release of the interpreter lock around
// device calls in DeviceCall.h.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Conversions.h"
#include "DeviceCall.h"
#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/Kinematics.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Servo/HandleReader.h"
#include "Trevu/HardwareAPI/Servo/Recorder.h"
#include "Trevu/HardwareAPI/UUID.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace py = pybind11;

// The module's parts, in the order module.cpp registers them.
void RegisterSerialStream(py::module_& module);  // SerialStreamBinding.cpp
void RegisterMorvex3(py::module_& module);       // Morvex3Binding.cpp
void RegisterHandle(py::module_& module);        // HandleBinding.cpp
void RegisterDiscovery(py::module_& module);     // DiscoveryBinding.cpp
void InstallInterruptCheck();                    // DeviceCall.cpp: Ctrl-C ends device waits
void RegisterLogBridge(py::module_& module);     // LogBridge.cpp
void RegisterEffects(py::module_& module);       // EffectsBinding.cpp
void RegisterServoLoop(py::module_& module);     // ServoLoopBinding.cpp (LoopObject.h)
void RegisterHandleReader(py::module_& module);  // HandleReaderBinding.cpp
void RegisterRecorder(py::module_& module);      // RecorderBinding.cpp

// True while a running ServoLoop drives the device behind this stream, through
// this stream or another one: the methods of the arms and handles over it then
// refuse to run.
bool DrivenByServoLoop(const IO::SerialStream* stream);

// Gives the native reader of a Python HandleReader (HandleReaderBinding.cpp)
// to one ServoLoop: its latest reading has one consumer thread. TypeError for
// anything else, ValueError when another loop holds it already.
Servo::HandleReader& AttachHandleReader(py::handle object);
// The loop that held it is gone.
void DetachHandleReader(py::handle object);
// The native reader of a Python HandleReader; TypeError (naming the argument
// `name`) for anything else.
Servo::HandleReader& NativeHandleReader(py::handle object, const char* name);

// A Recorder of `loop` to `path` with the file's metadata records (the
// device, the loop's settings, the library; `metadata` as "session"); OSError
// when the file cannot be created. RecorderBinding.cpp.
std::unique_ptr<Servo::Recorder> MakeRecorder(
    Servo::ServoLoop& loop, const std::string& path,
    const std::optional<std::map<std::string, std::string>>& metadata, const std::string& compression = "");
py::dict RecorderStatsDict(const Servo::Recorder& recorder);

// Issues a DeprecationWarning (stack level 1) before the command runs. When a
// warning filter turns it into an error, the command still runs and the error
// is raised once it has returned.
template <typename Command>
auto RunDeprecated(const char* message, Command&& command) -> decltype(command()) {
    std::optional<py::error_already_set> warning_error;
    if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) < 0) warning_error.emplace();
    if constexpr (std::is_void_v<decltype(command())>) {
        command();
        if (warning_error) throw std::move(*warning_error);
    } else {
        auto result = command();
        if (warning_error) throw std::move(*warning_error);
        return result;
    }
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
