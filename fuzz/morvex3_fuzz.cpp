// Fuzz target: every arm exchange and legacy receive, on arbitrary device bytes.
//
// Each selector byte runs one arm operation (kOperations below) on one
// Morvex3 over a FuzzStream, so sequences of exchanges meet each other's
// stale and partial replies. Besides the sanitizers, it checks that each
// operation writes exactly its request and that a failed receive leaves the
// caller's values alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzStream.h"
#include "Trevu/HardwareAPI/Devices/Kinematics.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"

namespace {

using Trevu::HardwareAPI::Devices::DeviceInfo;
using Trevu::HardwareAPI::Devices::Morvex3;
namespace Messages = Trevu::HardwareAPI::Devices::Morvex3Messages;
namespace Kinematics = Trevu::HardwareAPI::Devices::Kinematics;

void Require(bool condition) {
    if (!condition) std::abort();
}

bool SameBits(const Morvex3::Vector3& a, const Morvex3::Vector3& b) {
    return std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// A value no device reply decodes to by chance in these checks.
constexpr float kUntouched = 12345.5f;

struct Operation {
    // Bytes the operation writes: its request length, or 0 for a pure receive.
    std::size_t request_length;
    void (*run)(Morvex3& arm);
};

const Morvex3::Vector3 kRequest{1.0f, -2.5f, 3.25f};

// A legacy state receive that fails must leave the caller's state alone.
template <bool (Morvex3::*Receive)(Morvex3::State&)>
void ReceiveStateLeavesItOnFailure(Morvex3& arm) {
    Morvex3::State state;
    state.position.fill(kUntouched);
    state.velocity.fill(kUntouched);
    if (!(arm.*Receive)(state)) {
        Require(SameBits(state.position, Morvex3::Vector3{kUntouched, kUntouched, kUntouched}) &&
                SameBits(state.velocity, Morvex3::Vector3{kUntouched, kUntouched, kUntouched}));
    }
}

const Operation kOperations[] = {
    {Messages::Wakeup.request_length, [](Morvex3& arm) { arm.device_wakeup(); }},
    {Messages::DeviceId.request_length, [](Morvex3& arm) { arm.get_device_id(); }},
    {Messages::FirmwareVersion.request_length, [](Morvex3& arm) { arm.get_firmware_version(); }},
    {Messages::MotorCurrents.request_length, [](Morvex3& arm) { arm.get_motor_currents(); }},
    {Messages::DeviceOrientation.request_length, [](Morvex3& arm) { arm.get_device_orientation(); }},
    {Messages::PowerStatus.request_length, [](Morvex3& arm) { arm.get_power_status(); }},
    {Messages::Temperature.request_length, [](Morvex3& arm) { arm.get_temperature(); }},
    {Messages::EndEffectorForce.request_length, [](Morvex3& arm) { arm.end_effector_force(kRequest); }},
    {Messages::EndEffectorPosition.request_length, [](Morvex3& arm) { arm.end_effector_position(kRequest); }},
    {Messages::JointTorques.request_length, [](Morvex3& arm) { arm.joint_torques(kRequest); }},
    {Messages::JointAngles.request_length, [](Morvex3& arm) { arm.joint_angles(kRequest); }},
    {Messages::EndEffectorForce.request_length, [](Morvex3& arm) { arm.get_end_effector_position(true); }},
    {Messages::JointTorques.request_length, [](Morvex3& arm) { arm.get_end_effector_position(false); }},
    {Messages::JointTorques.request_length, [](Morvex3& arm) { arm.adjust_angles(kRequest); }},
    {0,
     [](Morvex3& arm) {
         DeviceInfo info;
         info.device_id = 0xBEEF;
         info.device_id_ext.data.fill(0xA5);
         const DeviceInfo before = info;
         if (!arm.ReceiveDeviceInfo(info)) {
             Require(info.device_id == before.device_id &&
                     info.device_id_ext.data == before.device_id_ext.data);
         }
     }},
    {0, ReceiveStateLeavesItOnFailure<&Morvex3::ReceiveState>},
    {0, ReceiveStateLeavesItOnFailure<&Morvex3::ReceiveJointState>},
    {0,
     [](Morvex3& arm) {
         Morvex3::Vector3 current;
         current.fill(kUntouched);
         const Morvex3::Vector3 before = current;
         if (!arm.ReceiveCurrent(current)) Require(SameBits(current, before));
     }},
    {Messages::Wakeup.request_length, [](Morvex3& arm) { arm.SendDeviceWakeup(); }},
    {Messages::MotorCurrents.request_length, [](Morvex3& arm) { arm.RequestCurrent(); }},
    {Messages::EndEffectorForce.request_length, [](Morvex3& arm) { arm.SendForce(kRequest); }},
    {Messages::EndEffectorPosition.request_length, [](Morvex3& arm) { arm.SendPosition(kRequest); }},
    {Messages::JointTorques.request_length, [](Morvex3& arm) { arm.SendJointTorques(kRequest); }},
    {Messages::JointAngles.request_length, [](Morvex3& arm) { arm.SendAngle(kRequest); }},
};

constexpr std::size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TrevuFuzz::Script script = TrevuFuzz::Script::Parse(data, size);
    // adjust_angles writes the process-wide offsets; start every input alike.
    Kinematics::SetOffsets({0.0f, 0.0f, 0.0f});

    TrevuFuzz::FuzzStream stream(script);
    Morvex3 arm(&stream);
    arm.timeout = script.behaviour.timeout;

    for (const std::uint8_t selector : script.operations) {
        const Operation& operation = kOperations[selector % kOperationCount];
        const bool can_write = stream.good();
        const std::size_t writes_before = stream.device().writes().size();
        operation.run(arm);
        const auto& writes = stream.device().writes();
        if (operation.request_length == 0 || !can_write) {
            Require(writes.size() == writes_before);
        } else {
            Require(writes.size() == writes_before + 1 && writes.back() == operation.request_length);
        }
    }
    return 0;
}
