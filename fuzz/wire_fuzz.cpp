// Fuzz target: the little-endian field helpers and the decoders built on
// them (the arm's identity record and state, the handle's status message and
// report, the host-side kinematics fed with arbitrary joint angles); the
// arm's records and the handle's report encode back to the very bytes they
// were decoded from.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"
#include "Trevu/HardwareAPI/Devices/Kinematics.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace {

using namespace Trevu::HardwareAPI;
using Devices::DeviceInfo;
namespace Kinematics = Devices::Kinematics;

void Require(bool condition) {
    if (!condition) std::abort();
}

// Room for every decoder's input; missing bytes are zero.
constexpr std::size_t kInputSize = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t bytes[kInputSize] = {};
    std::memcpy(bytes, data, size < kInputSize ? size : kInputSize);

    // 16-bit values and floats survive a round trip bit for bit.
    const std::uint16_t u16 = Wire::ReadU16(bytes);
    Require(u16 == static_cast<std::uint16_t>(bytes[0] + 256 * bytes[1]));
    std::uint8_t written[4] = {};
    Wire::WriteU16(written, u16);
    Require(written[0] == bytes[0] && written[1] == bytes[1]);
    for (std::size_t offset = 0; offset + 4 <= 24; offset += 4) {
        const float value = Wire::ReadFloat(bytes + offset);
        Wire::WriteFloat(written, value);
        Require(std::memcmp(written, bytes + offset, 4) == 0);
    }

    const DeviceInfo info = DeviceInfo::Decode(bytes);
    Require(info.device_id == u16 && info.device_model_number == bytes[2] &&
            info.hardware_version == bytes[3] && info.firmware_version == bytes[4] &&
            std::memcmp(info.device_id_ext.bytes(), bytes + 5, 16) == 0);
    // Encoding what was decoded gives the same bytes back.
    std::uint8_t encoded[kInputSize] = {};
    info.Encode(encoded);
    Require(std::memcmp(encoded, bytes, DeviceInfo::kWireSize) == 0);
    Devices::Morvex3::EncodeState(Devices::Morvex3::DecodeState(bytes), encoded);
    Require(std::memcmp(encoded, bytes, 24) == 0);

    const Devices::StrovaneStatus status = Devices::DecodeStrovaneStatus(bytes);
    Require(status.device_id == bytes[4] && status.error_flag == bytes[2]);
    Require(status.hall_effect_sensor_level <= 0x1F && status.buttons <= 7);
    Require((status.buttons << 5 | status.hall_effect_sensor_level) == bytes[3]);
    Require(status.battery_level >= 3.0f && status.battery_level <= 4.2751f);
    Require(status.quaternion >= -1.0f && status.quaternion < 1.0f);
    // The whole report is what the status gives and three more components;
    // encoded again, every field lands on the byte it came from.
    namespace HandleEncoding = Devices::HandleEncoding;
    const HandleEncoding::StatusReportContent report = HandleEncoding::DecodeStatusReport(bytes);
    Require(report.quaternion[0] == status.quaternion && report.battery_level == status.battery_level);
    HandleEncoding::EncodeStatusReport(report, encoded);
    Require(encoded[2] == bytes[2] && encoded[3] == bytes[3] && encoded[4] == bytes[4]);
    Require(std::memcmp(encoded + 8, bytes + 8, 10) == 0);

    Devices::HandleStatusMessage message{};
    HandleEncoding::DecodeStatusMessage(bytes, message);
    Require(message.device_id == u16 && message.error_flag == bytes[2] &&
            message.hall_effect_sensor_level == bytes[3] && message.user_data_length == bytes[20]);
    for (int i = 0; i < 4; ++i) {
        Wire::WriteFloat(written, message.quaternion[i]);
        Require(std::memcmp(written, bytes + 4 + 4 * i, 4) == 0);
    }

    // Joint angles and offsets straight from the wire, NaN and infinities included.
    const Kinematics::Vector3 angles{Wire::ReadFloat(bytes + 24), Wire::ReadFloat(bytes + 28),
                                     Wire::ReadFloat(bytes + 32)};
    const Kinematics::Vector3 offsets =
        Kinematics::OffsetsFor(angles, {Wire::ReadFloat(bytes + 36), Wire::ReadFloat(bytes + 40),
                                        Wire::ReadFloat(bytes + 44)});
    const Kinematics::Vector3 position = Kinematics::ForwardKinematics(angles, offsets);
    // The linkage is well under a metre long: any position that is a number is within reach.
    for (const float value : position) Require(std::isnan(value) || std::fabs(value) < 1.0f);
    return 0;
}
