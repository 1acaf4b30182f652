// Both devices' messages: every encoder, and the host's decoders of the
// handle's status answers, against bytes written out by hand, never against
// each other or the message table, so that an encoder and a decoder sharing
// a fault cannot pass each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"
#include "Trevu/HardwareAPI/Devices/Morvex3Encoding.h"
#include "Trevu/HardwareAPI/Slip.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace Trevu::HardwareAPI;
using namespace Trevu::HardwareAPI::Devices;
namespace Arm = Morvex3Messages;

// Each case pairs a name with a callable that builds and encodes its input inside the test body,
// and with the bytes written out by hand that it must produce.
struct EncodeCase {
    const char* name;
    std::function<Bytes()> encode;
    Bytes expected;
};

class EncoderTest : public testing::TestWithParam<EncodeCase> {};

// Whole vectors are compared, so an extra or a missing trailing byte fails just as a wrong byte
// does.
TEST_P(EncoderTest, WritesTheDocumentedBytes) { EXPECT_EQ(GetParam().encode(), GetParam().expected); }

// The bytes 0 to 15 in order, so a shifted, reversed or truncated sixteen-byte field cannot match.
const std::uint8_t kSixteen[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

Bytes Sixteen() { return Bytes(kSixteen, kSixteen + 16); }

// Joins the parts in the order given, for expected replies made of a header and a shared block.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The expected reply is 0x0B, then 0x1234 sent low byte first as 34 12, then 04, 02 and 07, then
// the sixteen extended bytes.
Bytes Wakeup() {
    DeviceInfo info;
    info.device_id = 0x1234;
    info.device_model_number = 4;
    info.hardware_version = 2;
    info.firmware_version = 7;
    std::copy(kSixteen, kSixteen + 16, info.device_id_ext.data.begin());
    return Morvex3Encoding::WakeupReply(info);
}

// 1, -2 and 0.5 are 3F800000, C0000000 and 3F000000, sent low byte first.
const Morvex3::State kState{{1.0f, -2.0f, 0.5f}, {0.0f, 0.0f, -0.0f}};
// Six floats of four bytes each; the last four, 00 00 00 80, are the -0.0f of the velocity, so an
// encoder that lost the sign of zero would fail.
const Bytes kStatePayload{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};

// The 13-byte buffer is one code byte and three floats, filled first with 0xEE so any byte the
// encoder leaves unwritten shows in the comparison.
Bytes Request(const Message& message, const Morvex3::Vector3& values) {
    Bytes request(13, 0xEE);
    Morvex3Encoding::EncodeFloatRequest(message, values, request.data());
    return request;
}

// The buffer has seven bytes but is cut to the count the encoder returns; the expected request has
// six, so a count that was too large would leave a trailing 0xEE.
Bytes HandleStateRequest() {
    const std::uint8_t user_data[2] = {0x07, 0x09};
    Bytes request(7, 0xEE);
    request.resize(HandleEncoding::EncodeHandleState(0x1234, 2, user_data, request.data()));
    return request;
}

// Expected: 0xDA, id 34 12, error 02, hall 09, four quaternion floats, then the length byte 02 and
// only the two user bytes it counts.
Bytes StatusMessage() {
    HandleStatusMessage message{};
    message.device_id = 0x1234;
    message.error_flag = 2;
    message.hall_effect_sensor_level = 9;
    const float quaternion[4] = {1.0f, 0.0f, 0.0f, -0.5f};
    std::copy(quaternion, quaternion + 4, message.quaternion);
    message.user_data_length = 2;
    message.user_data[0] = 0x07;
    message.user_data[1] = 0x09;
    message.user_data[2] = 0x55;  // beyond the length: not sent
    return HandleEncoding::StatusMessageReply(message);
}

// A report whose device id is ESC and whose counter is END, so both are
// escaped; its quaternion saturates at +1 and reaches -1 exactly.
Bytes StatusReport() {
    // Device id 0xDB and frame counter 0xC0 come out as DB DD and DB DC in the expected bytes, and
    // a single C0 closes the frame.
    HandleEncoding::StatusReportContent content;
    content.device_id = 0xDB;
    content.error_flag = 0;
    content.hall_effect_sensor_level = 5;
    content.buttons = 7;
    // In Q15, low byte first, 0.5 is 00 40 and -1.0 is 00 80, while 1.0 has no Q15 value and is
    // sent as the largest, FF 7F.
    const float quaternion[4] = {0.5f, -1.0f, 1.0f, 0.0f};
    std::copy(quaternion, quaternion + 4, content.quaternion);
    // Sent as the byte FF: the decoder test reads 255 back as 3.0 + 255 * 0.005 = 4.275 V.
    content.battery_level = 4.275f;
    content.frame_counter = 0xC0;
    return HandleEncoding::StatusReportReply(content);
}

// SLIP-frames the payload, as the cases show: END 0xC0 closes it, and END and ESC 0xDB inside it
// become DB DC and DB DD.
Bytes Stuff(const Bytes& payload) { return Slip::Encode(payload.data(), payload.size()); }

INSTANTIATE_TEST_SUITE_P(
    Encoding, EncoderTest,
    testing::Values(
        EncodeCase{"ArmWakeup", Wakeup, Concat({{0x0B, 0x34, 0x12, 0x04, 0x02, 0x07}, Sixteen()})},
        EncodeCase{"ArmDeviceId", [] { return Morvex3Encoding::ExtendedReply(Arm::DeviceId, kSixteen); },
                   Concat({{0x0D, 0xD1, 0x10}, Sixteen()})},
        EncodeCase{"ArmFirmwareVersion",
                   [] { return Morvex3Encoding::ExtendedReply(Arm::FirmwareVersion, kSixteen); },
                   Concat({{0x0D, 0xD2, 0x10}, Sixteen()})},
        EncodeCase{"ArmState", [] { return Morvex3Encoding::StateReply(Arm::EndEffectorPosition, kState); },
                   Concat({{0x2B}, kStatePayload})},
        EncodeCase{"ArmJointState", [] { return Morvex3Encoding::StateReply(Arm::JointAngles, kState); },
                   Concat({{0x1B}, kStatePayload})},
        EncodeCase{"ArmMotorCurrents",
                   [] {
                       // 1.5f is 3FC00000, sent low byte first as 00 00 C0 3F after the code 0xAB.
                       const float currents[3] = {1.5f, -0.25f, 2.0f};
                       return Morvex3Encoding::FloatsReply(Arm::MotorCurrents, currents, 3);
                   },
                   {0xAB, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x80, 0xBE, 0x00, 0x00, 0x00, 0x40}},
        EncodeCase{"ArmOrientationMissingFloatsAreZero",
                   [] {
                       // Only two floats are given, yet the reply carries four after its code; the
                       // last two are written as zero.
                       const float orientation[2] = {0.0f, 1.0f};
                       return Morvex3Encoding::FloatsReply(Arm::DeviceOrientation, orientation, 2);
                   },
                   {0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00}},
        EncodeCase{"ArmTemperatureTakesNoMoreThanItsPayload",
                   [] {
                       // The payload holds one float, so only 42.0f (00 00 28 42) is sent and
                       // 99.0f is dropped.
                       const float values[2] = {42.0f, 99.0f};
                       return Morvex3Encoding::FloatsReply(Arm::Temperature, values, 2);
                   },
                   {0xAA, 0x00, 0x00, 0x28, 0x42}},
        EncodeCase{"ArmPowerOn", [] { return Morvex3Encoding::PowerStatusReply(true); }, {0xAC, 0x01}},
        EncodeCase{"ArmPowerOff", [] { return Morvex3Encoding::PowerStatusReply(false); }, {0xAC, 0x00}},
        EncodeCase{"ArmForceRequest",
                   [] { return Request(Arm::EndEffectorForce, kState.position); },
                   {0x2A, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}},
        EncodeCase{"HandleInfoIdInBytesTwoAndThree",
                   [] {
                       // In the expected reply the id 0x0542 is sent low byte first as 42 05, in
                       // bytes two and three after the code.
                       return HandleEncoding::InfoReply({0x0542, 12, 5, 1, 3});
                   },
                   {0xD0, 0x0C, 0x00, 0x42, 0x05, 0x01, 0x03}},
        EncodeCase{"HandleStatusMessageWithUserData",
                   StatusMessage,
                   {0xDA, 0x34, 0x12, 0x02, 0x09, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBF, 0x02, 0x07, 0x09}},
        EncodeCase{"HandleErrorResponse",
                   [] {
                       // The id is sent low byte first again, then the error code 3.
                       return HandleEncoding::ErrorResponseReply({0x0542, 3});
                   },
                   {0xDF, 0x42, 0x05, 0x03}},
        EncodeCase{"HandleStatusReportStuffedAndClosed",
                   StatusReport,
                   {0xDA, 0x01, 0x12, 0x00, 0xE5, 0xDB, 0xDD, 0x00, 0x00, 0x00, 0x00,
                    0x40, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0xFF, 0xDB, 0xDC, 0xC0}},
        EncodeCase{"HandleStateRequest", HandleStateRequest, {0xDB, 0x34, 0x12, 0x02, 0x07, 0x09}},
        EncodeCase{"SlipEmptyIsJustEnd", [] { return Stuff({}); }, {0xC0}},
        EncodeCase{"SlipEscapesEndAndEsc",
                   [] {
                       // Both special bytes are escaped in place, order kept, and END is added
                       // once at the end.
                       return Stuff({0x01, 0xC0, 0xDB, 0x02});
                   },
                   {0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}},
        EncodeCase{"SlipLeavesEscapeCodesAlone",
                   [] {
                       // DC and DD only have a meaning after ESC, so on their own they pass
                       // through unchanged.
                       return Stuff({0xDC, 0xDD});
                   },
                   {0xDC, 0xDD, 0xC0}}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// How the simulated arm finds the request at the front of its input.
struct FindCase {
    // Each case gives the input bytes, the table entry expected or nullptr, and whether the input
    // is too short to decide yet.
    const char* name;
    Bytes input;
    const Message* found;
    bool need_more;
};

class FindRequestTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindRequestTest, FindsTheTableEntry) {
    const FindCase& c = GetParam();
    // Starts as the opposite of the expected value, so the check below fails unless FindRequest
    // writes it.
    bool need_more = !c.need_more;
    // The very table entry, by address, whichever file asks.
    EXPECT_EQ(Morvex3Encoding::FindRequest(c.input.data(), c.input.size(), need_more), c.found);
    EXPECT_EQ(need_more, c.need_more);
}

// One byte identifies a plain code, even before its floats arrive; the extended code 0x0D needs
// its second byte; 0x2B, used above as a state reply code, is found as no request.
INSTANTIATE_TEST_SUITE_P(
    Encoding, FindRequestTest,
    testing::Values(FindCase{"Wakeup", {0x0A}, &Arm::Wakeup, false},
                    FindCase{"ForceBeforeItsFloats", {0x2A}, &Arm::EndEffectorForce, false},
                    FindCase{"JointAngles", {0x1C, 0x00}, &Arm::JointAngles, false},
                    FindCase{"FirmwareVersion", {0x0D, 0xD2}, &Arm::FirmwareVersion, false},
                    FindCase{"ExtendedWaitsForItsSecondByte", {0x0D}, nullptr, true},
                    FindCase{"UnknownExtended", {0x0D, 0xD3}, nullptr, false},
                    FindCase{"UnknownCode", {0x2B}, nullptr, false}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// The request bytes are those the host's encoder writes for 1, -2 and 0.5, decoded back on the
// device's side.
TEST(Encoding, DeviceReadsTheRequestsTheHostWrites) {
    const Bytes force{0x2A, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F};
    EXPECT_EQ(Morvex3Encoding::DecodeFloatRequest(force.data()), (Morvex3::Vector3{1.0f, -2.0f, 0.5f}));

    const Bytes state{0xDB, 0x34, 0x12, 0x02, 0x07, 0x09, 0x0A};
    HandleEncoding::HandleStateRequest request;
    // Every prefix shorter than the six-byte request yields 0, meaning nothing was consumed and
    // more bytes are needed.
    for (std::size_t length = 0; length < 6; ++length) {
        EXPECT_EQ(HandleEncoding::DecodeHandleState(state.data(), length, request), 0u) << length;
    }
    // Of the seven bytes given, six are consumed (code, id, length 02, two user bytes); the
    // trailing 0x0A is left for the next message.
    ASSERT_EQ(HandleEncoding::DecodeHandleState(state.data(), state.size(), request), 6u);
    EXPECT_EQ(request.device_id, 0x1234);
    // Only data_length bytes of the user data are taken as valid.
    EXPECT_EQ(Bytes(request.user_data, request.user_data + request.data_length), (Bytes{0x07, 0x09}));
}

// --- The host's decoders of the handle's status answers ---

TEST(Decoding, StatusMessageFieldsFromTheirBytes) {
    // device_id 0x1234, error 2, hall 9, w 1.0, x 0.0, y -2.0, z -0.5, two bytes of user data.
    const Bytes payload{0x34, 0x12, 0x02, 0x09, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0xBF, 0x02};
    HandleStatusMessage message{};
    message.user_data[0] = 0x55;
    // No length is passed: the payload is 21 bytes, being the id, error, hall, four floats and the
    // length byte.
    HandleEncoding::DecodeStatusMessage(payload.data(), message);
    EXPECT_EQ(message.device_id, 0x1234);
    EXPECT_EQ(message.error_flag, 2);
    EXPECT_EQ(message.hall_effect_sensor_level, 9);
    EXPECT_EQ(message.quaternion[0], 1.0f);
    EXPECT_EQ(message.quaternion[1], 0.0f);
    EXPECT_EQ(message.quaternion[2], -2.0f);
    EXPECT_EQ(message.quaternion[3], -0.5f);
    EXPECT_EQ(message.user_data_length, 2);
    EXPECT_EQ(message.user_data[0], 0x55);  // the user data follow on the wire: not this decoder's
}

// Version 1, size 18, error 3, buttons 5 with hall level 17, device 0x42,
// three zero bytes, w 0.5, x -1.0, y 32767/32768, z -0.5 (Q15, low byte
// first), battery 255 (4.275 V), frame counter 9.
const Bytes kDecodedReport{0x01, 0x12, 0x03, 0xB1, 0x42, 0x00, 0x00, 0x00, 0x00,
                           0x40, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0xC0, 0xFF, 0x09};

// The 18-byte report is read from the version byte on, with no message code in front.
TEST(Decoding, StatusReportGivesAllFourComponents) {
    const HandleEncoding::StatusReportContent report =
        HandleEncoding::DecodeStatusReport(kDecodedReport.data());
    EXPECT_EQ(report.error_flag, 3);
    EXPECT_EQ(report.buttons, 5);
    EXPECT_EQ(report.hall_effect_sensor_level, 17);
    EXPECT_EQ(report.device_id, 0x42);
    EXPECT_EQ(report.quaternion[0], 0.5f);
    EXPECT_EQ(report.quaternion[1], -1.0f);
    // 0x7FFF is the largest Q15 value, one step short of 1.
    EXPECT_EQ(report.quaternion[2], static_cast<float>(32767.0 / 32768.0));
    EXPECT_EQ(report.quaternion[3], -0.5f);
    EXPECT_EQ(report.battery_level, static_cast<float>(3.0 + 255 * 0.005));
    EXPECT_EQ(report.frame_counter, 9);
}

// The same report bytes read as this status keep a single quaternion float, the first component,
// 0.5.
TEST(Decoding, StrovaneStatusKeepsTheFirstComponentOnly) {
    const StrovaneStatus status = DecodeStrovaneStatus(kDecodedReport.data());
    EXPECT_EQ(status.device_id, 0x42);
    EXPECT_EQ(status.error_flag, 3);
    EXPECT_EQ(status.hall_effect_sensor_level, 17);
    EXPECT_EQ(status.buttons, 5);
    EXPECT_EQ(status.quaternion, 0.5f);
    EXPECT_EQ(status.battery_level, static_cast<float>(3.0 + 255 * 0.005));
}

// A raw 16-bit word and the value it must decode to.
struct Q15Case {
    std::uint16_t raw;
    double value;
};

class Q15Test : public testing::TestWithParam<Q15Case> {};

// The values are compared exactly, since each is a multiple of 1/32768 and a float holds it
// without rounding.
TEST_P(Q15Test, SignedFixedPoint) {
    EXPECT_EQ(HandleEncoding::FromQ15(GetParam().raw), static_cast<float>(GetParam().value));
}

// Raw words are two's complement over 32768: 0x8000 is the most negative, -1, and 0xFFFF is one
// step below zero.
INSTANTIATE_TEST_SUITE_P(Decoding, Q15Test,
                         testing::Values(Q15Case{0x0000, 0.0}, Q15Case{0x0001, 1.0 / 32768.0},
                                         Q15Case{0x4000, 0.5}, Q15Case{0x7FFF, 32767.0 / 32768.0},
                                         Q15Case{0x8000, -1.0}, Q15Case{0xC000, -0.5},
                                         Q15Case{0xFFFF, -1.0 / 32768.0}),
                         [](const testing::TestParamInfo<Q15Case>& info) {
                             // The raw word in decimal, such as Raw32768, keeps each test name
                             // unique and alphanumeric.
                             return "Raw" + std::to_string(info.param.raw);
                         });

}  // namespace
