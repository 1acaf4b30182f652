// Fuzz target: the device side of both devices' messages against the host
// side. The first byte picks a reply; the rest gives its fields. The reply is
// encoded with the library's encoders, served by a FuzzStream, and read by
// the device method a program calls; the method must give back exactly the
// values encoded (floats bit for bit, NaNs included).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzStream.h"
#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"
#include "Trevu/HardwareAPI/Devices/Morvex3Encoding.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace {

using namespace Trevu::HardwareAPI;
using namespace Trevu::HardwareAPI::Devices;
namespace Messages = Morvex3Messages;

// Aborts the process when a check fails, which the fuzzer reports as a crash; unlike assert it
// stays active whatever NDEBUG is set to.
void Require(bool condition) {
    if (!condition) std::abort();
}

// Compares the floats' bytes rather than their values, so a NaN matches the same NaN pattern and
// -0.0 differs from 0.0; == would fail on every NaN and treat the two zeros as equal.
bool SameBits(const float* a, const float* b, std::size_t count) {
    return std::memcmp(a, b, sizeof(float) * count) == 0;
}

// Room for every reply's fields; missing bytes are zero.
constexpr std::size_t kFieldBytes = 300;

// Zero-initialised, so any field past the end of a short input reads as 0. Float reads four bytes
// at the offset. The furthest read here is a status message's user data: with length 255 it ends
// at byte 21 + 255 = 276, inside the 300.
struct Fields {
    std::uint8_t bytes[kFieldBytes] = {};
    float Float(std::size_t at) const { return Wire::ReadFloat(bytes + at); }
};

// The device sends `reply`; `read` runs the host's side on a fresh stream.
// Returns the reply bytes the host left unread.
template <typename Read>
std::size_t ServeLeaving(const std::vector<std::uint8_t>& reply, Read read) {
    // A default Behaviour delivers the whole reply at once, accepts writes and never unplugs, so
    // only the reply's bytes decide the outcome.
    TrevuFuzz::FuzzStream stream(reply.data(), reply.size(), TrevuFuzz::Behaviour{});
    read(stream);
    // Consumed counts the bytes the host read. For example, a 20-byte reply read up to byte 17
    // leaves 3.
    return reply.size() - stream.device().Consumed();
}

// As ServeLeaving, for replies the host must read whole.
template <typename Read>
void Serve(const std::vector<std::uint8_t>& reply, Read read) {
    // Any byte left unread aborts, so a reader that stops short of the encoded reply is caught as
    // well as one that misreads it.
    Require(ServeLeaving(reply, read) == 0);
}

// Builds the state straight from field bytes, so position and velocity can hold any float bit
// pattern. It encodes that state as the reply to message and checks that the exchange returns both
// vectors bit for bit.
void ArmState(const Fields& fields, const Message& message,
              Morvex3::State (Morvex3::*exchange)(const Morvex3::Vector3&)) {
    const Morvex3::State sent = Morvex3::DecodeState(fields.bytes);
    Serve(Morvex3Encoding::StateReply(message, sent), [&](TrevuFuzz::FuzzStream& stream) {
        Morvex3 arm(&stream);
        // The vector sent only reaches the stream's write log; the check concerns the reply alone.
        const Morvex3::State got = (arm.*exchange)({0.0f, 0.0f, 0.0f});
        Require(SameBits(got.position.data(), sent.position.data(), 3) &&
                SameBits(got.velocity.data(), sent.velocity.data(), 3));
    });
}

// Takes N consecutive 4-byte floats from the start of the fields; for example, N = 4 reads offsets
// 0, 4, 8 and 12.
template <std::size_t N>
void ArmFloats(const Fields& fields, const Message& message, std::array<float, N> (Morvex3::*query)()) {
    std::array<float, N> sent;
    for (std::size_t i = 0; i < N; ++i) sent[i] = fields.Float(4 * i);
    Serve(Morvex3Encoding::FloatsReply(message, sent.data(), N), [&](TrevuFuzz::FuzzStream& stream) {
        Morvex3 arm(&stream);
        const std::array<float, N> got = (arm.*query)();
        Require(SameBits(got.data(), sent.data(), N));
    });
}

// The returned identifier's 16 bytes must equal the first 16 field bytes given to the encoder.
void ArmIdentifier(const Fields& fields, const Message& message, UUID (Morvex3::*query)()) {
    Serve(Morvex3Encoding::ExtendedReply(message, fields.bytes), [&](TrevuFuzz::FuzzStream& stream) {
        Morvex3 arm(&stream);
        Require(std::memcmp((arm.*query)().bytes(), fields.bytes, 16) == 0);
    });
}

// Keeps the records its hooks receive.
class RecordingHandle : public Handle {
public:
    using Handle::Handle;
    // Each record hook only appends its record, so a test can check how many records arrived and
    // what they held.
    void OnReceiveHandleInfoRecord(const HandleInfo& record) override { info.push_back(record); }
    void OnReceiveHandleStatusMessageRecord(const HandleStatusMessage& record) override {
        status.push_back(record);
    }
    void OnReceiveHandleErrorResponseRecord(const HandleErrorResponse& record) override {
        error.push_back(record);
    }
    std::vector<HandleInfo> info;
    std::vector<HandleStatusMessage> status;
    std::vector<HandleErrorResponse> error;
};

void HandleInfoReply(const Fields& fields) {
    const std::uint8_t* b = fields.bytes;
    // The check below does not compare the model number with the field passed here. It expects the
    // decoded model number to equal the high byte of the device id, e.g. 0x12 for id 0x1234.
    HandleInfo sent{Wire::ReadU16(b), b[2], static_cast<std::uint8_t>(b[1]), b[3], b[4]};
    Serve(HandleEncoding::InfoReply(sent), [&](TrevuFuzz::FuzzStream& stream) {
        RecordingHandle handle(&stream);
        // Receive must return the fixed Info size and fire the record hook exactly once.
        Require(handle.Receive() == HandleMessages::Info.size && handle.info.size() == 1);
        const HandleInfo& got = handle.info.front();
        Require(got.device_id == sent.device_id && got.tool_data_remaining == sent.tool_data_remaining &&
                got.hardware_version == sent.hardware_version &&
                got.firmware_version == sent.firmware_version &&
                got.device_model_number == sent.device_id >> 8);
    });
}

void HandleStatusMessageReply(const Fields& fields) {
    const std::uint8_t* b = fields.bytes;
    // Value-initialised, so user data bytes past user_data_length stay zero.
    HandleStatusMessage sent{};
    sent.device_id = Wire::ReadU16(b);
    sent.error_flag = b[2];
    sent.hall_effect_sensor_level = b[3];
    for (std::size_t i = 0; i < 4; ++i) sent.quaternion[i] = fields.Float(4 + 4 * i);
    sent.user_data_length = b[20];
    // user_data_length can be any byte value, so up to 255 bytes are copied from field offset 21.
    std::copy(b + 21, b + 21 + sent.user_data_length, sent.user_data);
    Serve(HandleEncoding::StatusMessageReply(sent), [&](TrevuFuzz::FuzzStream& stream) {
        RecordingHandle handle(&stream);
        // A status message's return value is its fixed size plus its user data; for example, 3
        // user bytes add 3.
        Require(handle.Receive() == HandleMessages::StatusMessage.size + sent.user_data_length);
        Require(handle.status.size() == 1);
        const HandleStatusMessage& got = handle.status.front();
        Require(got.device_id == sent.device_id && got.error_flag == sent.error_flag &&
                got.hall_effect_sensor_level == sent.hall_effect_sensor_level &&
                SameBits(got.quaternion, sent.quaternion, 4) &&
                got.user_data_length == sent.user_data_length &&
                std::equal(sent.user_data, sent.user_data + sent.user_data_length, got.user_data));
    });
}

void HandleErrorResponseReply(const Fields& fields) {
    // The device id comes from field bytes 0 and 1, the error code from byte 2.
    const HandleErrorResponse sent{Wire::ReadU16(fields.bytes), fields.bytes[2]};
    Serve(HandleEncoding::ErrorResponseReply(sent), [&](TrevuFuzz::FuzzStream& stream) {
        RecordingHandle handle(&stream);
        Require(handle.Receive() == HandleMessages::ErrorResponse.size && handle.error.size() == 1);
        Require(handle.error.front().device_id == sent.device_id &&
                handle.error.front().error_code == sent.error_code);
    });
}

// Fields a report can carry exactly: Q15 quaternion components and battery
// steps of 5 mV from 3 V.
void HandleStatusReport(const Fields& fields) {
    const std::uint8_t* b = fields.bytes;
    HandleEncoding::StatusReportContent sent;
    sent.device_id = b[0];
    sent.error_flag = b[1];
    // The masks keep the hall level within 5 bits (0 to 31) and the buttons within 3 bits (0 to
    // 7).
    sent.hall_effect_sensor_level = b[2] & 0x1F;
    sent.buttons = b[3] & 0x07;
    for (std::size_t i = 0; i < 4; ++i) {
        // Each component is a signed 16-bit value divided by 32768: 0x8000 gives -1.0 and 0x7FFF
        // gives 32767/32768, just under 1.
        sent.quaternion[i] =
            static_cast<float>(static_cast<std::int16_t>(Wire::ReadU16(b + 4 + 2 * i)) / 32768.0);
    }
    // Byte 255 gives 3.0 + 1.275 = 4.275, the top of the range. The sum is formed in double and
    // rounded to float once.
    sent.battery_level = static_cast<float>(3.0 + b[12] * 0.005);
    sent.frame_counter = b[13];
    const std::vector<std::uint8_t> reply = HandleEncoding::StatusReportReply(sent);
    Serve(reply, [&](TrevuFuzz::FuzzStream& stream) {
        Handle handle(&stream);
        const StrovaneStatus got = handle.GetStrovaneStatus();
        // StrovaneStatus carries only the first quaternion component, so only that one is
        // compared. Every value built here is finite, so == is enough.
        Require(got.device_id == sent.device_id && got.error_flag == sent.error_flag &&
                got.hall_effect_sensor_level == sent.hall_effect_sensor_level &&
                got.buttons == sent.buttons && got.quaternion == sent.quaternion[0] &&
                got.battery_level == sent.battery_level);
    });
}

void HandleStateRequest(const Fields& fields) {
    const std::uint8_t data_length = fields.bytes[2];
    // The request buffer holds a 4-byte head plus the user data, and the encoder must fill it
    // exactly.
    std::vector<std::uint8_t> request(4 + data_length);
    // The user data is taken from field offset 3, at most 255 bytes, so it ends by byte 258.
    const std::size_t length = HandleEncoding::EncodeHandleState(Wire::ReadU16(fields.bytes), data_length,
                                                                 fields.bytes + 3, request.data());
    Require(length == request.size());
    HandleEncoding::HandleStateRequest got;
    // Decoding the whole request must consume all of it, and decoding one byte fewer must return
    // 0. For example, a 7-byte request with 3 user bytes is cut to 6.
    Require(HandleEncoding::DecodeHandleState(request.data(), length, got) == length);
    Require(HandleEncoding::DecodeHandleState(request.data(), length - 1, got) == 0);
    // got is read after the rejected short decode, so this check also requires the rejection to
    // leave the values of the full decode in place.
    Require(got.device_id == Wire::ReadU16(fields.bytes) && got.data_length == data_length &&
            std::equal(got.user_data, got.user_data + data_length, fields.bytes + 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte selects the reply, so an empty input has nothing to run.
    if (size == 0) return 0;
    Fields fields;
    // At most 300 bytes after the selector go into the fields; longer inputs are cut and shorter
    // ones are zero-padded.
    std::memcpy(fields.bytes, data + 1, std::min(size - 1, kFieldBytes));

    // Taking the selector modulo 16 maps every byte value to one of the sixteen cases; for
    // example, 0x13 runs case 3.
    switch (data[0] % 16) {
        case 0: {
            const DeviceInfo sent = DeviceInfo::Decode(fields.bytes);
            const std::vector<std::uint8_t> reply = Morvex3Encoding::WakeupReply(sent);
            // After its first byte the reply must equal the field bytes unchanged, so the wakeup
            // reply is one leading byte followed by the record exactly as decoded.
            Require(std::equal(reply.begin() + 1, reply.end(), fields.bytes));
            Serve(reply, [&](TrevuFuzz::FuzzStream& stream) {
                Morvex3 arm(&stream);
                const DeviceInfo got = arm.device_wakeup();
                Require(got.device_id == sent.device_id &&
                        got.device_model_number == sent.device_model_number &&
                        got.hardware_version == sent.hardware_version &&
                        got.firmware_version == sent.firmware_version &&
                        got.device_id_ext.data == sent.device_id_ext.data);
            });
            break;
        }
        case 1:
            // Device id and firmware version use the same extended reply form and differ only in
            // the message they answer.
            ArmIdentifier(fields, Messages::DeviceId, &Morvex3::get_device_id);
            break;
        case 2:
            ArmIdentifier(fields, Messages::FirmwareVersion, &Morvex3::get_firmware_version);
            break;
        case 3:
            ArmState(fields, Messages::EndEffectorForce, &Morvex3::end_effector_force);
            break;
        case 4:
            ArmState(fields, Messages::EndEffectorPosition, &Morvex3::end_effector_position);
            break;
        case 5:
            ArmState(fields, Messages::JointTorques, &Morvex3::joint_torques);
            break;
        case 6:
            ArmState(fields, Messages::JointAngles, &Morvex3::joint_angles);
            break;
        case 7:
            ArmFloats<3>(fields, Messages::MotorCurrents, &Morvex3::get_motor_currents);
            break;
        case 8:
            ArmFloats<4>(fields, Messages::DeviceOrientation, &Morvex3::get_device_orientation);
            break;
        case 9: {
            // Only the low bit of the first field byte is used, so both power states are reached.
            const bool on = (fields.bytes[0] & 1) != 0;
            Serve(Morvex3Encoding::PowerStatusReply(on), [&](TrevuFuzz::FuzzStream& stream) {
                Morvex3 arm(&stream);
                Require(arm.get_power_status() == on);
            });
            break;
        }
        case 10: {
            // Any 4-byte pattern, NaN included, serves as the temperature; SameBits compares it
            // exactly.
            const float sent = fields.Float(0);
            Serve(Morvex3Encoding::FloatsReply(Messages::Temperature, &sent, 1),
                  [&](TrevuFuzz::FuzzStream& stream) {
                      Morvex3 arm(&stream);
                      const float got = arm.get_temperature();
                      Require(SameBits(&got, &sent, 1));
                  });
            break;
        }
        case 11:
            HandleInfoReply(fields);
            break;
        case 12:
            HandleStatusMessageReply(fields);
            break;
        case 13:
            HandleErrorResponseReply(fields);
            break;
        case 14:
            HandleStatusReport(fields);
            break;
        case 15:
            HandleStateRequest(fields);
            break;
    }
    return 0;
}
