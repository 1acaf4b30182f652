// make_seeds: writes the seed corpora under CORPUS/<target>/, every device
// reply built with the library's encoders.
//
//   make_seeds CORPUS     (CORPUS is fuzz/corpus; the files are checked in)
//
// A device-target seed is a behaviour byte, an operation-count byte, the
// operation selectors, then the bytes the device sends (FuzzStream.h). Seeds
// that must be malformed start from a well-formed reply and break it, or
// spell only the break itself.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"
#include "Trevu/HardwareAPI/Devices/Morvex3Encoding.h"
#include "Trevu/HardwareAPI/Slip.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace {

using namespace Trevu::HardwareAPI;
using namespace Trevu::HardwareAPI::Devices;
namespace Arm = Morvex3Messages;
namespace ArmReplies = Morvex3Encoding;
namespace HandleReplies = HandleEncoding;
using Bytes = std::vector<std::uint8_t>;
using Seeds = std::map<std::string, Bytes>;

// Behaviour bytes (FuzzStream.h): chunk size in the low nibble, 0x10 the port
// unplugs once its bytes are read, 0x20 writes fail, top two bits the timeout.
constexpr std::uint8_t kAtOnce = 0x00;
// In 0xC4 the top bits 11 pick the fourth timeout, 5 s, and the low nibble 4 delivers four bytes
// per clock tick.
constexpr std::uint8_t kTrickle4BytesTimeout5s = 0xC4;
// Bit 4: once every device byte has been read, Available reports a full buffer.
constexpr std::uint8_t kUnplugged = 0x10;
// Bit 5: every write is refused.
constexpr std::uint8_t kWritesFail = 0x20;

// Arm operation selectors (morvex3_fuzz.cpp, kOperations).
enum ArmOperation : std::uint8_t {
    // Values count up from 0 in the order of morvex3_fuzz.cpp's kOperations. Moving an entry
    // changes what every checked-in seed that uses it runs.
    kWakeup,
    kDeviceId,
    kFirmware,
    kCurrents,
    kOrientation,
    kPower,
    kTemperature,
    kForce,
    kPosition,
    kTorques,
    kAngles,
    kOnboardPosition,
    kHostPosition,
    kAdjustAngles,
    kReceiveDeviceInfo,
    kReceiveState,
    kReceiveJointState,
    kReceiveCurrent,
    kSendWakeup,
    kRequestCurrent,
    kSendForce,
    kSendPosition,
    kSendTorques,
    kSendAngle,
};

// Handle operation selectors (handle_fuzz.cpp).
enum HandleOperation : std::uint8_t {
    // Values 0 to 4 match the selector % 5 switch in handle_fuzz.cpp. kHandleState, 4, sends no
    // user data, because 4 / 5 * 5 is 0.
    kReceive,
    kStrovaneStatus,
    kHandleWakeup,
    kRequestStatus,
    kHandleState
};

// Probe selectors (probes_fuzz.cpp): the high bit also reads the identifier.
constexpr std::uint8_t kArmProbe = 0;
// The low bit chooses the device; kReadIdentifier is or-ed in, so kArmProbe | kReadIdentifier is
// 0x80.
constexpr std::uint8_t kHandleProbe = 1;
constexpr std::uint8_t kReadIdentifier = 0x80;

// Concatenates the parts in order.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A times of zero or less gives an empty vector.
Bytes Repeat(const Bytes& bytes, int times) {
    Bytes all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), bytes.begin(), bytes.end());
    return all;
}

// length must not exceed bytes.size().
Bytes Prefix(const Bytes& bytes, std::size_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

Bytes Zeros(std::size_t count) { return Bytes(count, 0); }

// Produces 0, 1, 2 and so on; past 255 the values wrap back to 0.
Bytes Counting(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// The count byte is the number of operations minus one, because Script::Parse reads it back as 1 +
// byte % 8. One to eight operations therefore give bytes 0 to 7.
Bytes Script(std::initializer_list<std::uint8_t> operations, const Bytes& device_bytes,
             std::uint8_t behaviour = kAtOnce) {
    Bytes script{behaviour, static_cast<std::uint8_t>(operations.size() - 1)};
    script.insert(script.end(), operations.begin(), operations.end());
    script.insert(script.end(), device_bytes.begin(), device_bytes.end());
    return script;
}

// Each value takes four bytes written by Wire::WriteFloat, in list order.
Bytes Floats(std::initializer_list<float> values) {
    Bytes bytes(4 * values.size());
    std::size_t at = 0;
    for (const float value : values) Wire::WriteFloat(bytes.data() + 4 * at++, value);
    return bytes;
}

// A fixed identity: id 0x1234, the Morvex3 model number, hardware 2, firmware 7, and an extended
// id of bytes 0 to 15.
DeviceInfo Identity() {
    DeviceInfo info;
    info.device_id = 0x1234;
    info.device_model_number = Morvex3::kModelNumber;
    info.hardware_version = 2;
    info.firmware_version = 7;
    const Bytes counting = Counting(16);
    std::copy(counting.begin(), counting.end(), info.device_id_ext.data.begin());
    return info;
}

// The identity in its DeviceInfo::kWireSize-byte wire form, with no reply code in front.
Bytes IdentityRecord() {
    Bytes record(DeviceInfo::kWireSize);
    Identity().Encode(record.data());
    return record;
}

// All six components differ, so a reply decoded out of order gives a different state from the one
// encoded.
const Morvex3::State kState{{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}};
// A plausible pose in degrees, so that the host kinematics take their ordinary path.
const Morvex3::State kJointState{{10.0f, 20.0f, 30.0f}, {0.0f, 0.0f, 0.0f}};

// The payload is sized by the end-effector force reply and is used for every state.
Bytes StatePayload(const Morvex3::State& state) {
    Bytes payload(Arm::EndEffectorForce.reply_size);
    Morvex3::EncodeState(state, payload.data());
    return payload;
}

// Each seed pairs operation selectors with device bytes encoded by the library. The malformed
// replies below each change one byte of a well-formed reply.
Seeds ArmSeeds() {
    const Bytes wakeup = ArmReplies::WakeupReply(Identity());
    const Bytes state = ArmReplies::StateReply(Arm::EndEffectorForce, kState);
    const Bytes joints = ArmReplies::StateReply(Arm::JointTorques, kJointState);
    const float current_values[3] = {1.5f, -0.25f, 2.0f};
    const Bytes currents = ArmReplies::FloatsReply(Arm::MotorCurrents, current_values, 3);
    const Bytes counting = Counting(16);

    DeviceInfo ff_identifier = Identity();
    ff_identifier.device_id_ext.data.fill(0xFF);
    Bytes bad_length = ArmReplies::ExtendedReply(Arm::DeviceId, counting.data());
    // Byte 2 is the extended reply's length byte; this sets it one short of the expected length.
    bad_length[2] = Arm::kExtendedValueLength - 1;
    Bytes wrong_first_code = ArmReplies::ExtendedReply(Arm::FirmwareVersion, counting.data());
    // The first byte becomes the wakeup reply code, so the reply appears to answer another
    // message.
    wrong_first_code[0] = Arm::Wakeup.reply_code;
    const float temperature = 42.0f;
    const float orientation[4] = {0.0f, 0.7071f, 0.0f, 0.7071f};
    // Any byte but 0 reads as powered on.
    Bytes power_two = ArmReplies::PowerStatusReply(true);
    power_two[1] = 2;

    // Each key is a file name under CORPUS/morvex3. Seeds with several reading operations supply
    // one reply per reading operation, in order. "silent" supplies none, so each operation waits
    // out kAtOnce's 0.001 s timeout.
    return {
        {"wakeup", Script({kWakeup}, wakeup)},
        {"wakeup_ff_identifier", Script({kWakeup}, ArmReplies::WakeupReply(ff_identifier))},
        {"device_id", Script({kDeviceId}, ArmReplies::ExtendedReply(Arm::DeviceId, counting.data()))},
        {"device_id_bad_length", Script({kDeviceId}, bad_length)},
        {"device_id_wrong_subcode",
         Script({kDeviceId}, ArmReplies::ExtendedReply(Arm::FirmwareVersion, counting.data()))},
        {"firmware_wrong_first_code", Script({kFirmware}, wrong_first_code)},
        {"temperature", Script({kTemperature}, ArmReplies::FloatsReply(Arm::Temperature, &temperature, 1))},
        {"temperature_gets_wakeup_reply", Script({kTemperature}, wakeup)},
        {"currents", Script({kCurrents}, currents)},
        {"currents_short", Script({kCurrents}, Prefix(currents, 9))},
        {"orientation",
         Script({kOrientation}, ArmReplies::FloatsReply(Arm::DeviceOrientation, orientation, 4))},
        {"power_on", Script({kPower}, power_two)},
        {"power_off", Script({kPower}, ArmReplies::PowerStatusReply(false))},
        {"force", Script({kForce}, state)},
        {"position", Script({kPosition}, state)},
        {"joint_torques", Script({kTorques}, joints)},
        {"joint_angles", Script({kAngles}, joints)},
        {"onboard_position", Script({kOnboardPosition}, state)},
        {"host_position_at_zero", Script({kHostPosition}, ArmReplies::StateReply(Arm::JointTorques, {}))},
        {"adjust_then_host_position", Script({kAdjustAngles, kHostPosition}, Repeat(joints, 2))},
        {"legacy_wakeup", Script({kSendWakeup, kReceiveDeviceInfo}, wakeup)},
        {"legacy_force", Script({kSendForce, kReceiveState}, state)},
        {"legacy_position", Script({kSendPosition, kReceiveState}, state)},
        {"legacy_joints",
         Script({kSendTorques, kReceiveJointState, kSendAngle, kReceiveJointState}, Repeat(joints, 2))},
        {"legacy_current", Script({kRequestCurrent, kReceiveCurrent}, currents)},
        {"stale_reply_met_by_next_exchange", Script({kSendWakeup, kForce, kForce}, Join({wakeup, state}))},
        {"reply_trickles_in", Script({kForce, kWakeup}, Join({state, wakeup}), kTrickle4BytesTimeout5s)},
        {"unplugged_mid_reply", Script({kForce, kForce}, Prefix(state, 10), kUnplugged)},
        {"writes_fail", Script({kWakeup, kForce}, Join({wakeup, state}), kWritesFail)},
        {"silent", Script({kWakeup, kDeviceId, kTemperature}, {})},
    };
}

// The user data length is stored in a byte, so the seeds here pass at most 255 bytes.
Bytes StatusMessage(const Bytes& user_data) {
    HandleStatusMessage message{};
    message.device_id = 0x1234;
    message.hall_effect_sensor_level = 5;
    message.quaternion[0] = 1.0f;
    message.user_data_length = static_cast<std::uint8_t>(user_data.size());
    std::copy(user_data.begin(), user_data.end(), message.user_data);
    return HandleReplies::StatusMessageReply(message);
}

// Every value fits the report's ranges: the hall level is under 32, the buttons are at the 3-bit
// maximum of 7, and 0.5 is exact in Q15.
HandleEncoding::StatusReportContent ReportContent() {
    HandleEncoding::StatusReportContent content;
    content.device_id = 0x42;
    content.hall_effect_sensor_level = 5;
    content.buttons = 7;
    content.quaternion[0] = 0.5f;
    content.battery_level = 4.275f;  // the highest level a report can carry
    return content;
}

Bytes HandleInfoReply() { return HandleReplies::InfoReply({0x1234, 5, 0x12, 2, 7}); }

// Device id 0x1234 with error code 5.
Bytes ErrorResponse() { return HandleReplies::ErrorResponseReply({0x1234, 5}); }

// A report's 18 raw bytes after its code, broken as given.
Bytes BrokenReport(const Bytes& raw) { return Join({{HandleMessages::StatusReport.code}, raw}); }

Seeds HandleSeeds() {
    const Bytes report = HandleReplies::StatusReportReply(ReportContent());
    // A byte neither device sends as a code.
    const Bytes noise{0x11, 0x22};
    // Under the handle folder, "unknown_code_then_info" puts a lone 0x55 before an Info reply for
    // two Receives. "status_short" keeps only 15 bytes of a status message that has 3 user bytes.
    return {
        {"info", Script({kReceive}, HandleInfoReply())},
        {"status_no_user_data", Script({kReceive}, StatusMessage({}))},
        {"status_two_bytes", Script({kReceive}, StatusMessage({7, 9}))},
        {"status_255_bytes", Script({kReceive}, StatusMessage(Counting(255)))},
        {"error_response", Script({kReceive}, ErrorResponse())},
        {"unknown_code_then_info", Script({kReceive, kReceive}, Join({{0x55}, HandleInfoReply()}))},
        {"status_short", Script({kReceive}, Prefix(StatusMessage({1, 2, 3}), 15))},
        {"report", Script({kStrovaneStatus}, report)},
        {"report_with_end_byte",
         Script({kStrovaneStatus}, BrokenReport(Join({Zeros(5), {Slip::END}, Zeros(13)})))},
        {"report_escape_at_end",
         Script({kStrovaneStatus}, BrokenReport(Join({Zeros(17), {Slip::ESC, Slip::ESC_END}})))},
        {"report_after_noise", Script({kStrovaneStatus}, Join({noise, report}))},
        {"report_silent", Script({kStrovaneStatus}, {})},
        {"requests", Script({kHandleWakeup, kRequestStatus, kHandleState, kReceive}, StatusMessage({0xAA}))},
        {"trickle",
         Script({kReceive, kStrovaneStatus}, Join({StatusMessage({1, 2}), report}), kTrickle4BytesTimeout5s)},
        {"unplugged", Script({kReceive, kReceive}, Prefix(StatusMessage({1, 2}), 10), kUnplugged)},
    };
}

// The other model is one below the Morvex3 model number. The short reply keeps only the first 12
// bytes of the wakeup reply. The identifier seed follows the wakeup reply with a device-id reply.
Seeds ProbeSeeds() {
    const Bytes wakeup = ArmReplies::WakeupReply(Identity());
    DeviceInfo other_model = Identity();
    other_model.device_model_number = Morvex3::kModelNumber - 1;
    const Bytes counting = Counting(16);
    return {
        {"arm_model_4", Script({kArmProbe}, wakeup)},
        {"arm_model_3", Script({kArmProbe}, ArmReplies::WakeupReply(other_model))},
        {"arm_short_reply", Script({kArmProbe}, Prefix(wakeup, 12))},
        {"arm_silent", Script({kArmProbe}, {})},
        {"arm_with_identifier",
         Script({kArmProbe | kReadIdentifier},
                Join({wakeup, ArmReplies::ExtendedReply(Arm::DeviceId, counting.data())}))},
        {"handle_info", Script({kHandleProbe}, HandleInfoReply())},
        {"handle_status", Script({kHandleProbe}, StatusMessage({7, 9}))},
        {"handle_error_response", Script({kHandleProbe}, ErrorResponse())},
        {"handle_sees_arm_reply", Script({kHandleProbe}, wakeup)},
    };
}

// slip_fuzz.cpp: the decoded size wanted, then raw bytes.
Seeds SlipSeeds() {
    // The report is produced by the library's encoder; its first byte, the code, is dropped, and
    // the size byte takes its place.
    const Bytes report = HandleReplies::StatusReportReply(ReportContent());
    // The decoded size must fit in one byte, because it is the seed's first byte.
    const std::uint8_t size = HandleMessages::kStatusReportDecodedSize;
    return {
        {"report", Join({{size}, Bytes(report.begin() + 1, report.end())})},
        {"end_byte_inside", Join({{size}, Zeros(5), {Slip::END}, Zeros(13)})},
        {"escape_pair_at_end", Join({{size}, Zeros(17), {Slip::ESC, Slip::ESC_END}})},
        {"escaped_escape", Join({{size}, {Slip::ESC, Slip::ESC_ESC}, Zeros(17)})},
        {"lone_escape", Join({{size}, {Slip::ESC, 0x01}, Zeros(17)})},
    };
}

// wire_fuzz.cpp: raw bytes fed to every decoder.
Seeds WireSeeds() {
    // The report in decoded form, written by EncodeStatusReport, so the wire decoders receive a
    // well-formed record.
    Bytes report(HandleMessages::kStatusReportDecodedSize);
    HandleEncoding::EncodeStatusReport(ReportContent(), report.data());
    const float inf = std::numeric_limits<float>::infinity();
    // The values are NaN, both infinities, negative zero, a value near the float maximum, and the
    // smallest denormal.
    const Bytes extreme = Floats({std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 3.4e38f,
                                  std::numeric_limits<float>::denorm_min()});
    return {
        {"identity", Join({IdentityRecord(), Zeros(3), StatePayload(kJointState)})},
        {"report", Join({report, Zeros(6), StatePayload({{}, {10.0f, 20.0f, 30.0f}})})},
        {"extreme_floats", Repeat(extreme, 2)},
    };
}

// encoding_fuzz.cpp: the reply selector, then the reply's fields.
Seeds EncodingSeeds() {
    // Index i names the seed whose first byte is i, in the same order as the cases of
    // encoding_fuzz.cpp's switch.
    static const char* const kNames[16] = {"arm_wakeup",
                                           "arm_device_id",
                                           "arm_firmware_version",
                                           "arm_force",
                                           "arm_position",
                                           "arm_torques",
                                           "arm_angles",
                                           "arm_currents",
                                           "arm_orientation",
                                           "arm_power",
                                           "arm_temperature",
                                           "handle_info",
                                           "handle_status_message",
                                           "handle_error_response",
                                           "handle_status_report",
                                           "handle_state_request"};
    // Every selector gets the same field bytes: the identity record, a state payload, then the
    // bytes 0 to 31.
    const Bytes fields = Join({IdentityRecord(), StatePayload(kState), Counting(32)});
    Seeds seeds;
    for (std::uint8_t selector = 0; selector < 16; ++selector) {
        seeds[kNames[selector]] = Join({{selector}, fields});
    }
    return seeds;
}

// A seed overwrites any file of the same name. Returns false at the first file that cannot be
// written. create_directories throws std::filesystem::filesystem_error if the folder cannot be
// made.
bool Write(const std::filesystem::path& corpus, const char* target, const Seeds& seeds) {
    // Other files in the folder (inputs kept from fuzzing runs) stay.
    const std::filesystem::path folder = corpus / target;
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream file(folder / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The stream state reflects both a failed open and a failed write.
        if (!file) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", (folder / name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 when a file cannot be written, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS   (normally fuzz/corpus)\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    // && stops at the first target that fails, so the targets after it are not written.
    const bool written = Write(corpus, "morvex3", ArmSeeds()) && Write(corpus, "handle", HandleSeeds()) &&
                         Write(corpus, "probes", ProbeSeeds()) && Write(corpus, "slip", SlipSeeds()) &&
                         Write(corpus, "wire", WireSeeds()) && Write(corpus, "encoding", EncodingSeeds());
    return written ? 0 : 1;
}
