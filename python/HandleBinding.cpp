// The Python class Handle and TrampolineHandle, which forwards the handle's
// field-form receive hooks to the methods a Python subclass overrides.
#include <algorithm>
#include <array>
#include <string>

#include "Bindings.h"
#include "DeviceSession.h"
#include "Trevu/HardwareAPI/Devices/Handle.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Devices::Handle;

py::list ToList(const float* values, std::size_t count) {
    py::list list(count);
    for (std::size_t i = 0; i < count; ++i) list[i] = py::float_(values[i]);
    return list;
}

py::list ToList(const std::uint8_t* values, std::size_t count) {
    py::list list(count);
    for (std::size_t i = 0; i < count; ++i) list[i] = py::int_(values[i]);
    return list;
}

// The name the pure-virtual error text gives the class: Python code has long seen
// "Tried to call pure virtual function "API::Devices::Handle::OnReceiveHandleStatusMessage"".
namespace API = ::Trevu::HardwareAPI;

// Forwards the field-form hooks to a Python subclass's overrides. Hooks without
// an override do what Handle's do (nothing); OnReceiveHandleStatusMessage must
// be overridden by a subclass that receives status messages.
class TrampolineHandle : public Handle {
public:
    using Handle::Handle;

    void OnReceiveHandleInfo(std::uint8_t tool_data_remaining, std::uint16_t device_id,
                             std::uint8_t device_model_number, std::uint8_t hardware_version,
                             std::uint8_t firmware_version) override {
        PYBIND11_OVERRIDE(void, Handle, OnReceiveHandleInfo, tool_data_remaining, device_id,
                          device_model_number, hardware_version, firmware_version);
    }

    void OnReceiveHandleStatusMessage(std::uint16_t device_id, const float* quaternion,
                                      std::uint8_t error_flag, std::uint8_t hall_effect_sensor_level,
                                      std::uint8_t user_data_length, const std::uint8_t* user_data) override {
        // The caller's arrays live only for this call; Python gets copies.
        std::array<float, 4> quaternion_copy;
        std::copy(quaternion, quaternion + 4, quaternion_copy.begin());
        std::array<std::uint8_t, 255> user_data_copy;
        std::copy(user_data, user_data + user_data_length, user_data_copy.begin());

        PYBIND11_OVERRIDE_IMPL(void, API::Devices::Handle, "OnReceiveHandleStatusMessage", device_id,
                               ToList(quaternion_copy.data(), quaternion_copy.size()), error_flag,
                               hall_effect_sensor_level, user_data_length,
                               ToList(user_data_copy.data(), user_data_length));
        // PYBIND11_OVERRIDE_PURE raises this after its own lock scope has
        // ended, and Receive runs with the interpreter lock released: the
        // failure looks at the interpreter's error state, so it takes the lock.
        py::gil_scoped_acquire acquire;
        py::pybind11_fail(
            "Tried to call pure virtual function \"API::Devices::Handle::OnReceiveHandleStatusMessage\"");
    }

    void OnReceiveHandleErrorResponse(std::uint16_t device_id, std::uint8_t error_code) override {
        PYBIND11_OVERRIDE(void, Handle, OnReceiveHandleErrorResponse, device_id, error_code);
    }
};

// Calls on a handle whose port a running ServoLoop or HandleReader drives
// would write among its requests, or take its replies: refused before
// anything is sent.
void RefuseWhileDriven(const Handle& handle) {
    if (DrivenByServoLoop(handle.stream)) {
        throw std::runtime_error(
            "this Handle's port is driven by a running ServoLoop or HandleReader: stop it before calling "
            "its methods");
    }
}

// A call over the port, refused while driven, with the interpreter lock
// released around it.
template <typename Result>
auto Checked(Result (Handle::*call)()) {
    return [call](Handle& handle) -> Result {
        RefuseWhileDriven(handle);
        return Released([&] { return (handle.*call)(); });
    };
}

}  // namespace

void RegisterHandle(py::module_& module) {
    py::class_<Handle, TrampolineHandle> handle_class(module, "Handle", "The strovane handle class");
    handle_class.def(py::init<IO::SerialStream*>(), py::arg("stream").none(false), py::keep_alive<1, 2>())
        .def("SendDeviceWakeup", Checked(&Handle::SendDeviceWakeup))
        .def(
            "SendHandleState",
            [](Handle& handle, std::uint16_t device_id, std::uint8_t data_length,
               std::optional<std::vector<std::uint8_t>> user_data) {
                RefuseWhileDriven(handle);
                const std::size_t available = user_data ? user_data->size() : 0;
                if (available < data_length) {
                    throw py::value_error("user_data must hold data_length (" + std::to_string(data_length) +
                                          ") values, got " + std::to_string(available));
                }
                Released([&] {
                    handle.SendHandleState(device_id, data_length,
                                           data_length > 0 ? user_data->data() : nullptr);
                });
            },
            "send handle state", py::arg("device_id") = 0, py::arg("data_length") = 0,
            py::arg("user_data") = py::none())
        .def("RequestStatus", Checked(&Handle::RequestStatus), "request handle status")
        .def("OnReceiveHandleInfo", &Handle::OnReceiveHandleInfo, "OnReceiveHandleInfo",
             py::arg("tool_data_remaining"), py::arg("device_id"), py::arg("device_model_number"),
             py::arg("hardware_version"), py::arg("firmware_version"))
        .def(
            "OnReceiveHandleStatusMessage",
            [](Handle& handle, std::uint16_t device_id, const std::vector<float>& quaternion,
               std::uint8_t error_flag, std::uint8_t hall_effect_sensor_level, std::uint8_t user_data_length,
               const std::vector<std::uint8_t>& user_data) {
                if (quaternion.size() != 4) {
                    throw py::value_error("quaternion must hold 4 values, got " +
                                          std::to_string(quaternion.size()));
                }
                if (user_data.size() < user_data_length) {
                    throw py::value_error("user_data must hold user_data_length (" +
                                          std::to_string(user_data_length) + ") values, got " +
                                          std::to_string(user_data.size()));
                }
                handle.OnReceiveHandleStatusMessage(device_id, quaternion.data(), error_flag,
                                                    hall_effect_sensor_level, user_data_length,
                                                    user_data.data());
            },
            "OnReceiveHandleStatusMessage", py::arg("device_id"), py::arg("quaternion"),
            py::arg("error_flag"), py::arg("hall_effect_sensor_level"), py::arg("user_data_length"),
            py::arg("user_data"))
        .def("OnReceiveHandleErrorResponse", &Handle::OnReceiveHandleErrorResponse,
             "OnReceiveHandleErrorResponse", py::arg("device_id"), py::arg("error_code"))
        .def("Receive", Checked(&Handle::Receive), "Receive data from the handle")
        .def(
            "Receive",
            [](Handle& handle, std::uint8_t /*obsolete*/) {
                RefuseWhileDriven(handle);
                return RunDeprecated("Receive with one argument is deprecated",
                                     [&] { return Released([&] { return handle.Receive(); }); });
            },
            "[DEPRECATED] Receive current and return current", py::arg("obsolete"))
        .def(
            "GetStrovaneStatus",
            [](Handle& handle) {
                RefuseWhileDriven(handle);
                const Devices::StrovaneStatus status = Released([&] { return handle.GetStrovaneStatus(); });
                py::dict result;
                result["device_id"] = status.device_id;
                result["quaternion"] = status.quaternion;
                result["error_flag"] = status.error_flag;
                result["hall_effect_sensor_level"] = status.hall_effect_sensor_level;
                result["buttons"] = status.buttons;
                result["battery_level"] = status.battery_level;
                return result;
            },
            "Get the most recent Strovane informations");
    // The handle's session members are those of its stream alone.
    AddDeviceSessionMembers(handle_class, [](Handle&) {});
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
