// Shared pieces of the binding layer: registration entry points, the release of
// the interpreter lock around device calls and the deprecation warning. The
// argument checks and conversions are in Conversions.h.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Conversions.h"
#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/Kinematics.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/UUID.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace py = pybind11;

void RegisterMorvex3(py::module_& module);
void RegisterHandle(py::module_& module);
void RegisterDiscovery(py::module_& module);
// The additions of the device session (Session.cpp): close(), with-blocks, the
// stream's state and a repr on the three classes, per-arm settings, LogRecord,
// set_log_handler and the Ctrl-C check of device waits. Called once the
// classes are registered.
void RegisterSession(py::module_& module);
void AddStreamMembers(py::class_<IO::SerialStream> stream_class);
void AddMorvex3Members(py::class_<Devices::Morvex3> arm_class);
void AddHandleMembers(py::class_<Devices::Handle> handle_class);

// Around one device operation, with the interpreter lock held: ends with the
// queued log records handed to the Python handler and, when a signal handler
// ended a wait (Ctrl-C), its exception (KeyboardInterrupt) raised. Only waits
// inside such a call check for Ctrl-C.
class DeviceCall {
public:
    DeviceCall();
    ~DeviceCall() noexcept(false);
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

private:
    int exceptions_at_start_;
};

// As DeviceCall, with the interpreter lock released in between: the binding's
// way of releasing the lock around device I/O (also as a py::call_guard).
class ReleasedDeviceCall {
private:
    DeviceCall call_;  // declared first: finishes after the lock is back
    py::gil_scoped_release release_;
};

// Runs one device operation with the interpreter lock released, as a
// ReleasedDeviceCall, and returns its result: the one way the bindings release
// the lock around device I/O (py::call_guard<ReleasedDeviceCall> where a whole
// method is the operation). The operation must not touch Python objects.
template <typename Operation>
auto Released(Operation&& operation) -> decltype(operation()) {
    ReleasedDeviceCall release;
    return operation();
}

void RegisterServo(py::module_& module);

// True while a running ServoLoop drives the device behind this stream, through
// this stream or another one: the methods of the arms and handles over it then
// refuse to run.
bool DrivenByServoLoop(const IO::SerialStream* stream);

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
