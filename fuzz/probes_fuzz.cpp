// Fuzz target: the device logic of discovery's two probes.
//
// ProbeMorvex3 and ProbeHandle open a real port, so this target runs the same
// steps on a FuzzStream: the arm probe wakes a Morvex3 and accepts model 4,
// the handle probe wakes a MyHandle and calls Receive once. The first
// selector picks the probe. Whatever the bytes, a probe may only accept a
// port whose first reply byte is the code it looks for.
#include <cstdint>
#include <cstdlib>

#include "FuzzStream.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Devices/MyHandle.h"

namespace {

using namespace Trevu::HardwareAPI::Devices;

void Require(bool condition) {
    if (!condition) std::abort();
}

constexpr std::uint8_t kArmModelNumber = 4;

bool ArmAnswers(TrevuFuzz::FuzzStream& stream, float timeout) {
    Morvex3 arm(&stream);
    arm.timeout = timeout;
    arm.SendDeviceWakeup();
    DeviceInfo info;
    const bool answered = arm.ReceiveDeviceInfo(info);
    return answered && info.device_model_number == kArmModelNumber;
}

bool HandleAnswers(TrevuFuzz::FuzzStream& stream, float timeout) {
    MyHandle handle(&stream);
    handle.timeout = timeout;
    handle.SendDeviceWakeup();
    const std::int32_t received = handle.Receive();
    if (handle.answered) Require(received >= 6);
    return handle.answered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TrevuFuzz::Script script = TrevuFuzz::Script::Parse(data, size);
    TrevuFuzz::FuzzStream stream(script);
    const std::uint8_t* reply = script.device_bytes;
    const std::size_t reply_size = script.device_size;

    if (script.operations.front() % 2 == 0) {
        if (ArmAnswers(stream, script.behaviour.timeout)) {
            Require(reply_size >= 1 + DeviceInfo::kWireSize && reply[0] == 0x0B &&
                    reply[3] == kArmModelNumber && !script.behaviour.writes_fail);
        }
    } else {
        if (HandleAnswers(stream, script.behaviour.timeout)) {
            Require(reply_size >= 1 + HandleMessages::Info.size &&
                    (reply[0] == HandleMessages::Info.code ||
                     reply[0] == HandleMessages::StatusMessage.code) &&
                    !script.behaviour.writes_fail);
        }
    }
    return 0;
}
