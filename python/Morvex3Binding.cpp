// The Python class Morvex3: argument checks, lock release and conversions
// around the arm's exchanges. No protocol logic lives here.
#include <cmath>

#include "Bindings.h"
#include "Conversions.h"
#include "DeviceSession.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Devices::DeviceInfo;
using Devices::Morvex3;
using Vector3 = Morvex3::Vector3;

// The default for every three-float argument. pybind11 converts it when each def runs, and each
// call receives its own vector.
const std::vector<float> kZeros{0.0f, 0.0f, 0.0f};

// The legacy receives' default: [0.0, 0.0, 0.0], never modified (each call
// works on a copy).
CallerFloats ZerosList() { return CallerFloats{py::list(py::cast(kZeros))}; }

// The docstring of ReceiveDeviceInfo, kept as raw text so its field list is shown as written.
constexpr const char* kReceiveDeviceInfoDoc = R"(
            Receive device info and return a tuple with the following fields: 

            device_id (uint16_t)
            
            device_model_num (uint8_t)
            
            hardware_version (uint8_t)
            
            firmware_version (uint8_t)
            
            device_id_ext (UUID)
            )";

// Calls on an arm that a running ServoLoop drives would interleave their
// bytes with the loop's: refused before anything is sent.
void RefuseWhileDriven(const Morvex3& arm) {
    // Checked on every call, so a loop started after the arm was made is still noticed.
    if (DrivenByServoLoop(arm.stream)) {
        throw std::runtime_error(
            "this Morvex3 is driven by a running ServoLoop: stop the loop before calling its methods");
    }
}

// The wakeup exchange, with the interpreter lock released while it waits.
DeviceInfo WakeUp(Morvex3& arm) {
    // Released runs the wakeup with the interpreter lock released and returns its DeviceInfo.
    return Released([&] { return arm.device_wakeup(); });
}

// A query that holds the interpreter lock throughout, as a DeviceCall.
template <typename Result>
Result HeldCall(Morvex3& arm, Result (Morvex3::*query)()) {
    // Refused before the DeviceCall guard is made, so nothing is sent to a driven arm.
    RefuseWhileDriven(arm);
    // Constructed before the query and kept until it returns.
    DeviceCall call;
    return (arm.*query)();
}

// The same query as a method of the Python class.
template <typename Result>
auto Held(Result (Morvex3::*query)()) {
    // Binds one member pointer, so each diagnostic is registered by a single def line.
    return [query](Morvex3& arm) -> Result { return HeldCall(arm, query); };
}

py::tuple ToTuple(const Morvex3::State& state) {
    // Position and velocity are each cast by pybind11, in that order.
    return py::make_tuple(py::cast(state.position), py::cast(state.velocity));
}

// Runs one of the control exchanges with the interpreter lock released.
template <Morvex3::State (Morvex3::*Exchange)(const Vector3&)>
auto ControlExchange(const char* argument_name) {
    // The exchange is a template argument, so each control method gets its own instantiation.
    // argument_name goes into FiniteThree's error messages.
    return [argument_name](Morvex3& arm, const std::vector<float>& request) {
        RefuseWhileDriven(arm);
        // Checked before the exchange, so a wrong-length or non-finite request sends nothing.
        const Vector3 values = FiniteThree(request, argument_name);
        return ToTuple(Released([&] { return (arm.*Exchange)(values); }));
    };
}

// A legacy send: check, warn, then write with the interpreter lock released.
template <void (Morvex3::*Send)(const Vector3&)>
auto LegacySend(const char* argument_name, const char* warning) {
    // warning is null only for SendAngle, which is not deprecated and so sends without
    // RunDeprecated.
    return [argument_name, warning](Morvex3& arm, const std::vector<float>& request) {
        RefuseWhileDriven(arm);
        const Vector3 values = FiniteThree(request, argument_name);
        // The send runs with the interpreter lock released; RunDeprecated wraps it when there is a
        // warning.
        auto send = [&] { Released([&] { (arm.*Send)(values); }); };
        if (warning == nullptr) return send();
        RunDeprecated(warning, send);
    };
}

// A legacy state receive: copies of the caller's lists, their first three
// elements replaced when the reply arrived; every other element, and all of
// them on a failure, is the caller's own value.
template <bool (Morvex3::*Receive)(Morvex3::State&)>
auto LegacyReceiveState(const char* first_name, const char* second_name, const char* warning) {
    // Captures the three names and the member pointer by copy, so the lambda is independent of the
    // registration call.
    return [=](Morvex3& arm, CallerFloats first, CallerFloats second) {
        RefuseWhileDriven(arm);
        // Both lists are checked before anything is read from the arm, so a wrong list raises
        // before the exchange.
        RequireThree(first, first_name);
        RequireThree(second, second_name);
        return RunDeprecated(warning, [&] {
            Morvex3::State state;
            // When the receive returns false, first and second keep the caller's values, and the
            // returned tuple holds them unchanged.
            if (Released([&] { return (arm.*Receive)(state); })) {
                first.Replace(state.position);
                second.Replace(state.velocity);
            }
            return py::make_tuple(first.items, second.items);
        });
    };
}

// Per-arm settings and the arm's session members, added beside the documented
// API once it is registered.
void AddMorvex3Members(py::class_<Morvex3> arm_class) {
    // Leaving an arm lets go of it: a zero force first, so it does not keep
    // pushing with the last one sent.
    AddDeviceSessionMembers(arm_class, [](Morvex3& arm) {
        // Over another stream on a device that a loop drives, the loop's
        // forces hold and its stop ends with zero: this arm lets go without
        // writing. The loop's own arm is refused.
        if (!IO::HoldsClaim(*arm.stream) && DrivenByServoLoop(arm.stream)) return;
        // Reached when the arm holds its port's claim or no loop drives it. A claimed arm that a
        // loop drives is refused here, and an arm that is not driven goes on to write the zero
        // force.
        RefuseWhileDriven(arm);
        // All three components are zero, so the arm stops pushing, with the lock released during
        // the write.
        Released([&] { arm.end_effector_force({0.0f, 0.0f, 0.0f}); });
    });
    arm_class
        .def_property(
            "max_force",
            [](const Morvex3& arm) -> std::optional<float> {
                // The arm stores 0 for "no limit", which the getter reports as None.
                if (arm.MaxForce() > 0.0f) return arm.MaxForce();
                return std::nullopt;
            },
            [](Morvex3& arm, std::optional<float> limit) {
                // None passes. A given value must be finite and above zero, so 0, negatives, NaN
                // and infinity are refused.
                if (limit && !(std::isfinite(*limit) && *limit > 0.0f)) {
                    throw py::value_error("max_force must be a positive finite number or None, got " +
                                          py::repr(py::float_(*limit)).cast<std::string>());
                }
                // None is stored as 0.
                arm.SetMaxForce(limit ? *limit : 0.0f);
            },
            "Largest force norm (N) this arm sends, or None (the default) for no limit. A "
            "larger force is scaled down to it, keeping its direction.")
        .def_property(
            "angle_offsets",
            [](const Morvex3& arm) -> std::optional<Vector3> {
                // None means the arm falls back to the process-wide offsets.
                if (!arm.HasOwnOffsets()) return std::nullopt;
                return arm.OwnOffsets();
            },
            [](Morvex3& arm, std::optional<std::vector<float>> offsets) {
                // Assigning None clears the arm's own offsets.
                if (!offsets) return arm.ClearOwnOffsets();
                arm.SetOwnOffsets(FiniteThree(*offsets, "angle_offsets"));
            },
            "This arm's own joint offsets (radians) for get_end_effector_position(False), or None "
            "(the default) when it uses the process-wide ones of adjust_angles.")
        .def(
            "adjust_own_angles",
            [](Morvex3& arm, const std::vector<float>& angles) {
                // Refused before the angles are even checked; the write then runs with the lock
                // released.
                RefuseWhileDriven(arm);
                const Vector3 values = FiniteThree(angles, "angles");
                Released([&] { arm.adjust_own_angles(values); });
            },
            "As adjust_angles, but for this arm alone: sets its angle_offsets so that its current "
            "pose reads as `angles` (degrees). Other arms and adjust_angles are not affected.",
            py::arg("angles") = kZeros);
}

}  // namespace

void RegisterMorvex3(py::module_& module) {
    // Registered as the Python class Morvex3.
    py::class_<Morvex3> arm_class(module, "Morvex3", "Morvex3 Device Class");
    arm_class
        .def(py::init([](IO::SerialStream* stream) {
                 // A None stream is turned into a TypeError before any Morvex3 is made.
                 if (stream == nullptr) {
                     throw py::type_error("Morvex3() needs an open SerialStream, not None");
                 }
                 return new Morvex3(stream);
             }),
             py::keep_alive<1, 2>())

        // Identity.
        .def(
            "device_wakeup",
            [](Morvex3& arm) {
                // Refused here first; WakeUp then exchanges with the lock released.
                RefuseWhileDriven(arm);
                const DeviceInfo info = WakeUp(arm);
                const auto& id = info.device_id_ext.data;
                // The extended id's bytes become a Python list of ints, while ReceiveDeviceInfo
                // casts the id object itself.
                return py::make_tuple(info.device_id, info.device_model_number, info.hardware_version,
                                      info.firmware_version, std::vector<std::uint8_t>(id.begin(), id.end()));
            },
            "Wakeup the device and return the device info as a tuple.")
        .def(
            "device_wakeup_dict",
            [](Morvex3& arm) {
                RefuseWhileDriven(arm);
                // The same wakeup exchange, returned as a dict.
                return WakeupDict(WakeUp(arm));
            },
            "Wakeup the device and return the device info as a dict.")
        .def(
            "get_firmware_version",
            [](Morvex3& arm) -> py::object {
                // HeldCall refuses a driven arm and keeps the lock; the result then becomes a
                // Python UUID.
                return ToPythonUUID(HeldCall(arm, &Morvex3::get_firmware_version));
            },
            "Receive the firmware version of the device.")
        .def(
            "get_device_id",
            [](Morvex3& arm) -> py::object { return ToPythonUUID(HeldCall(arm, &Morvex3::get_device_id)); },
            "Receive the UUID of the device.")

        // Diagnostics hold the interpreter lock throughout.
        .def("get_motor_currents", Held(&Morvex3::get_motor_currents),
             "Receive the motor currents of the device.")
        .def("get_device_orientation", Held(&Morvex3::get_device_orientation),
             "Receive the orientation of the base of the device.")
        .def("get_power_status", Held(&Morvex3::get_power_status), "Receive the power status of the device.")
        .def("get_temperature", Held(&Morvex3::get_temperature), "Receive the temperature of the device.")

        // Control exchanges.
        .def("end_effector_force", ControlExchange<&Morvex3::end_effector_force>("force request vector"),
             "Send forces to the device and receive device states", py::arg("force request vector") = kZeros)
        .def(
            "get_end_effector_position",
            [](Morvex3& arm, bool onboard) {
                // The read runs with the lock released, and onboard is passed through to the arm.
                RefuseWhileDriven(arm);
                return ToTuple(Released([&] { return arm.get_end_effector_position(onboard); }));
            },
            "Get the end-effector position and velocity", py::arg("onboard") = true)
        .def(
            "adjust_angles",
            [](Morvex3& arm, const std::vector<float>& angles) {
                // Unlike adjust_own_angles, this call keeps the interpreter lock throughout under
                // a DeviceCall guard.
                RefuseWhileDriven(arm);
                const Vector3 values = FiniteThree(angles, "angles");
                DeviceCall call;
                arm.adjust_angles(values);
            },
            "Adjust the angles of the device", py::arg("angles") = kZeros)
        .def("joint_torques", ControlExchange<&Morvex3::joint_torques>("joint torque request vector"),
             "Send joint torques to the device and receive the joint states",
             py::arg("joint torque request vector") = kZeros)
        .def("end_effector_position",
             ControlExchange<&Morvex3::end_effector_position>("position request vector"),
             "Send end-effector position and receive device states",
             py::arg("position request vector") = kZeros)
        .def("joint_angles", ControlExchange<&Morvex3::joint_angles>("joint angle request vector"),
             "Send joint angles to the device and receive the joint states",
             py::arg("joint angle request vector") = kZeros)

        // Legacy split commands.
        .def(
            "SendDeviceWakeup",
            [](Morvex3& arm) {
                // Refused before the deprecation warning is issued; the send then runs with the
                // lock released.
                RefuseWhileDriven(arm);
                RunDeprecated("SendDeviceWakeup is deprecated, use device_wakeup instead",
                              [&] { Released([&] { arm.SendDeviceWakeup(); }); });
            },
            "[DEPRECATED] Send a device wakeup command")
        .def(
            "ReceiveDeviceInfo",
            [](Morvex3& arm) {
                RefuseWhileDriven(arm);
                // Filled by ReceiveDeviceInfo, with the read done with the lock released.
                DeviceInfo info;
                Released([&] { arm.ReceiveDeviceInfo(info); });
                return py::make_tuple(info.device_id, info.device_model_number, info.hardware_version,
                                      info.firmware_version, py::cast(info.device_id_ext));
            },
            kReceiveDeviceInfoDoc)
        .def("SendForce",
             LegacySend<&Morvex3::SendForce>("force",
                                             "SendForce is deprecated, use end_effector_force instead"),
             "[Deprecated] Send force to the device", py::arg("force") = kZeros)
        .def(
            "SendForce",
            [](Morvex3& arm, float x, float y, float z) {
                // A second SendForce overload. pybind11 tries overloads in order: SendForce([1, 2,
                // 3]) matches the first, SendForce(1, 2, 3) fails it and lands here, and
                // SendForce() matches the first through its default kZeros.
                RefuseWhileDriven(arm);
                // The three floats are checked together, so the error names "force" just as the
                // list form does.
                const Vector3 force = FiniteThree({x, y, z}, "force");
                RunDeprecated("SendForce is deprecated, use end_effector_force instead",
                              [&] { Released([&] { arm.SendForce(force); }); });
            },
            "[Deprecated] Send force to the device", py::arg("ForceX") = 0, py::arg("ForceY") = 0,
            py::arg("ForceZ") = 0)
        .def("ReceiveState",
             LegacyReceiveState<&Morvex3::ReceiveState>(
                 "position", "velocity", "ReceiveState is deprecated, use end_effector instead"),
             "[Deprecated] receive state and return position and velocity", py::arg("position") = ZerosList(),
             py::arg("velocity") = ZerosList())
        .def("ReceiveJointState",
             LegacyReceiveState<&Morvex3::ReceiveJointState>(
                 "joint_position", "joint_velocity",
                 "ReceiveJointState is deprecated, use joint_torques instead"),
             "[Deprecated] receive joint state and return position and velocity in the joint "
             "reference frame",
             py::arg("joint_position") = ZerosList(), py::arg("joint_velocity") = ZerosList())
        .def("SendJointTorques",
             LegacySend<&Morvex3::SendJointTorques>(
                 "joint_torque", "SendJointTorques is deprecated, use joint_torques instead"),
             "[Deprecated] send joint torque", py::arg("joint_torque") = kZeros)
        .def("SendAngle", LegacySend<&Morvex3::SendAngle>("angle", nullptr), "Send angles to the device",
             py::arg("angle") = kZeros)
        .def(
            "RequestCurrent",
            [](Morvex3& arm) {
                // Refused while driven; the request runs with the lock released, and the reply is
                // read by ReceiveCurrent.
                RefuseWhileDriven(arm);
                Released([&] { arm.RequestCurrent(); });
            },
            "request current")
        .def(
            "ReceiveCurrent",
            [](Morvex3& arm, CallerFloats current) {
                // The list is checked before the read. A failed read returns the caller's copy
                // unchanged, and a successful one replaces its first three elements.
                RefuseWhileDriven(arm);
                RequireThree(current, "current");
                Vector3 received_current;
                if (Released([&] { return arm.ReceiveCurrent(received_current); })) {
                    current.Replace(received_current);
                }
                return current;
            },
            "receive current and return current", py::arg("current") = ZerosList())
        .def("SendPosition",
             LegacySend<&Morvex3::SendPosition>(
                 "position", "SendPosition is deprecated, use end_effector_position instead"),
             "[Deprecated] Send Position to the device", py::arg("position") = kZeros);
    // Adds the per-arm settings and the session members after the documented methods.
    AddMorvex3Members(arm_class);
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
