// Shared pieces of the binding layer: registration entry points and the small
// argument checks and conversions that every device binding uses.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Kinematics.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/UUID.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace py = pybind11;

void RegisterMorvex3(py::module_& module);
void RegisterHandle(py::module_& module);
void RegisterServo(py::module_& module);

// The first three values of a vector argument; a shorter one is refused with
// ValueError before anything is sent or received.
Devices::Kinematics::Vector3 FirstThree(const std::vector<float>& values, const char* name);

// True while a running ServoLoop drives the arm's port: the arm's own methods
// then refuse to run.
bool DrivenByServoLoop(const Devices::Morvex3& arm);

// A uuid.UUID built from the identifier's 32 lowercase hex digits.
py::object ToPythonUUID(const UUID& identifier);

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
