// Handle receive dispatch as a C++ subclass sees it, and MyHandle's probe flag.
//
// The reply timeout is cut to 0.5 s (it then expires within about a second),
// so the cases where a handle falls silent stay quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Discovery/Probes.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace {

using namespace Trevu::HardwareAPI;
using Devices::Handle;
using Devices::HandleErrorResponse;
using Devices::HandleInfo;
using Devices::HandleStatusMessage;
using Bytes = std::vector<std::uint8_t>;

// Tests that expect silence or input that stops short set this as the handle's timeout, and the
// other tests keep the handle's own timeout.
constexpr float kQuickTimeout = 0.5f;

// An info reply is the 0xD0 code followed by six payload bytes, so Receive returns 6 because it
// counts only the bytes after the code. 0x34 0x12 is read little-endian as device id 0x1234.
Bytes Info() { return {0xD0, 0x01, 0xAA, 0x34, 0x12, 0x05, 0x06}; }

// Builds a 22-byte header followed by the user data: the 0xDA code, a little-endian device id in
// bytes 1 and 2, the error flag, the hall level, four floats from byte 5 to byte 20, and the user
// data length in byte 21. Receive counts the 21 header bytes after the code plus the user data, so
// two user bytes give 23.
Bytes StatusMessage(Bytes user_data = {0x07, 0x09}) {
    Bytes message(22 + user_data.size());
    message[0] = 0xDA;
    Wire::WriteU16(&message[1], 0xA1B2);
    message[3] = 4;   // error_flag
    message[4] = 17;  // hall_effect_sensor_level
    const float quaternion[4] = {0.5f, -0.25f, 1.0f, -2.0f};
    for (int i = 0; i < 4; ++i) Wire::WriteFloat(&message[5 + 4 * i], quaternion[i]);
    message[21] = static_cast<std::uint8_t>(user_data.size());
    std::copy(user_data.begin(), user_data.end(), message.begin() + 22);
    return message;
}

// The 0xDF code, device id 0x1234 little-endian, and error code 5. Receive returns 3 for it.
Bytes ErrorResponse() { return {0xDF, 0x34, 0x12, 0x05}; }

// count must not exceed bytes.size(); the iterator arithmetic has no check.
Bytes Prefix(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// Concatenates the parts in order, so one Queue call can place several messages back to back on
// the port.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Records every hook in the order Receive calls them.
class RecordingHandle : public Handle {
public:
    using Handle::Handle;

    void OnReceiveHandleInfoRecord(const HandleInfo& record) override {
        events.push_back("info record");
        info = record;
    }
    void OnReceiveHandleInfo(std::uint8_t tool_data_remaining, std::uint16_t device_id,
                             std::uint8_t device_model_number, std::uint8_t hardware_version,
                             std::uint8_t firmware_version) override {
        events.push_back("info");
        info_fields = {tool_data_remaining, device_id, device_model_number, hardware_version,
                       firmware_version};
    }
    void OnReceiveHandleStatusMessageRecord(const HandleStatusMessage& record) override {
        events.push_back("status record");
        status = record;
    }
    void OnReceiveHandleStatusMessage(std::uint16_t device_id, const float* quaternion,
                                      std::uint8_t error_flag, std::uint8_t hall_effect_sensor_level,
                                      std::uint8_t user_data_length, const std::uint8_t* user_data) override {
        events.push_back("status");
        status_fields = {device_id, error_flag, hall_effect_sensor_level, user_data_length};
        // The field hook receives the quaternion as a pointer to four floats, so they are copied
        // here before the pointer goes out of use.
        status_quaternion.assign(quaternion, quaternion + 4);
        status_user_data.assign(user_data, user_data + user_data_length);
    }
    void OnReceiveHandleErrorResponseRecord(const HandleErrorResponse& record) override {
        events.push_back("error record");
        error = record;
    }
    void OnReceiveHandleErrorResponse(std::uint16_t device_id, std::uint8_t error_code) override {
        events.push_back("error");
        // The throw comes before error_fields is filled, so a test can see that the hook ran but
        // finished nothing.
        if (throw_from_error_response) throw std::runtime_error("rejected");
        error_fields = {device_id, error_code};
    }

    bool throw_from_error_response = false;
    std::vector<std::string> events;
    std::vector<unsigned> info_fields, status_fields, error_fields;
    std::vector<float> status_quaternion;
    Bytes status_user_data;
    // These are value-initialised to zero, so a record hook that never ran leaves all-zero
    // records.
    HandleInfo info{};
    HandleStatusMessage status{};
    HandleErrorResponse error{};
};

class HandleTest : public testing::Test {
protected:
    // Waiting until every byte is readable keeps Receive from starting on half-delivered input. An
    // ASSERT failure in this helper returns only from the helper, and the calling test then goes
    // on.
    void Queue(const Bytes& bytes) {
        ASSERT_TRUE(pty.Write(bytes));
        ASSERT_TRUE(pty.WaitUntilWaiting(static_cast<int>(bytes.size())));
    }

    // Members are built in declaration order: the pty exists before the stream opens its path, and
    // the stream exists before the handle takes its address.
    PtyPair pty;
    IO::SerialStream stream{pty.path()};
    RecordingHandle handle{&stream};
};

TEST_F(HandleTest, InfoCallsTheFieldHookThenTheRecordHook) {
    Queue(Info());
    EXPECT_EQ(handle.Receive(), 6);
    EXPECT_EQ(handle.events, (std::vector<std::string>{"info", "info record"}));
    // device_id spans payload bytes 2 and 3; byte 1 (0xAA) is not read.
    EXPECT_EQ(handle.info_fields, (std::vector<unsigned>{1, 0x1234, 0x12, 5, 6}));
    EXPECT_EQ(handle.info.tool_data_remaining, 1);
    EXPECT_EQ(handle.info.device_id, 0x1234);
    EXPECT_EQ(handle.info.device_model_number, 0x12);
    EXPECT_EQ(handle.info.hardware_version, 5);
    EXPECT_EQ(handle.info.firmware_version, 6);
}

TEST_F(HandleTest, StatusMessageCallsTheFieldHookThenTheRecordHook) {
    Queue(StatusMessage({0x07, 0x09}));
    EXPECT_EQ(handle.Receive(), 23);
    EXPECT_EQ(handle.events, (std::vector<std::string>{"status", "status record"}));
    EXPECT_EQ(handle.status_fields, (std::vector<unsigned>{0xA1B2, 4, 17, 2}));
    EXPECT_EQ(handle.status_quaternion, (std::vector<float>{0.5f, -0.25f, 1.0f, -2.0f}));
    EXPECT_EQ(handle.status_user_data, (Bytes{0x07, 0x09}));
    const HandleStatusMessage& record = handle.status;
    EXPECT_EQ(record.device_id, 0xA1B2);
    EXPECT_EQ(record.error_flag, 4);
    EXPECT_EQ(record.hall_effect_sensor_level, 17);
    EXPECT_EQ(record.quaternion[3], -2.0f);
    EXPECT_EQ(record.user_data_length, 2);
    EXPECT_EQ(record.user_data[0], 0x07);
    EXPECT_EQ(record.user_data[1], 0x09);
    // The record's user_data holds 255 bytes, and those past user_data_length must be zero.
    EXPECT_TRUE(std::all_of(record.user_data + 2, record.user_data + 255,
                            [](std::uint8_t byte) { return byte == 0; }));
}

TEST_F(HandleTest, StatusMessageRecordHoldsOnlyThisMessagesUserData) {
    Queue(Join({StatusMessage(Bytes(255, 0x5A)), StatusMessage({0x01})}));
    // 21 header bytes plus 255 user bytes give 276. The second message stays queued for the next
    // call.
    EXPECT_EQ(handle.Receive(), 276);
    EXPECT_EQ(handle.status_user_data, Bytes(255, 0x5A));
    // 21 header bytes plus one user byte give 22.
    EXPECT_EQ(handle.Receive(), 22);
    EXPECT_EQ(handle.status.user_data[0], 0x01);
    // Zero rather than 0x5A shows that the record was cleared, not overwritten over the previous
    // message's data.
    EXPECT_EQ(handle.status.user_data[1], 0);
}

TEST_F(HandleTest, ErrorResponseCallsTheFieldHookThenTheRecordHook) {
    Queue(ErrorResponse());
    EXPECT_EQ(handle.Receive(), 3);
    EXPECT_EQ(handle.events, (std::vector<std::string>{"error", "error record"}));
    EXPECT_EQ(handle.error_fields, (std::vector<unsigned>{0x1234, 5}));
    EXPECT_EQ(handle.error.device_id, 0x1234);
    EXPECT_EQ(handle.error.error_code, 5);
}

TEST_F(HandleTest, FieldHookThatThrowsSkipsTheRecordHookAndConsumesTheMessage) {
    handle.throw_from_error_response = true;
    Queue(Join({ErrorResponse(), Info()}));
    EXPECT_THROW(handle.Receive(), std::runtime_error);
    EXPECT_EQ(handle.events, (std::vector<std::string>{"error"}));
    // The throwing call had already consumed the error response, so this call reads the info reply
    // whole.
    EXPECT_EQ(handle.Receive(), 6);
}

TEST_F(HandleTest, UnknownCodeReadsOneByteAndCallsNoHook) {
    Queue(Join({{0x55}, Info()}));
    // An unknown code returns -1.
    EXPECT_EQ(handle.Receive(), -1);
    EXPECT_TRUE(handle.events.empty());
    // Only the 0x55 byte was taken, and all seven bytes of the info reply remain.
    EXPECT_EQ(stream.Available(), 7);
    EXPECT_EQ(handle.Receive(), 6);
}

TEST_F(HandleTest, SilenceCallsNoHook) {
    handle.timeout = kQuickTimeout;
    EXPECT_EQ(handle.Receive(), -1);
    EXPECT_TRUE(handle.events.empty());
}

struct ShortPayload {
    const char* name;
    Bytes bytes;
    // The value Receive must return for these bytes.
    std::int32_t result;
};

class HandleShortPayloadTest : public HandleTest, public testing::WithParamInterface<ShortPayload> {};

// A message whose payload does not arrive whole reaches no hook; Receive
// still reports the bytes it read.
TEST_P(HandleShortPayloadTest, CallsNoHookAndReturnsTheBytesRead) {
    handle.timeout = kQuickTimeout;
    Queue(GetParam().bytes);
    EXPECT_EQ(handle.Receive(), GetParam().result);
    EXPECT_TRUE(handle.events.empty());
}

// The header announces three user bytes but only the first arrives. The expected result is 21,
// which counts the header bytes after the code but not the lone user byte. Cases cut inside the
// fixed part expect 0.
Bytes StatusWithMissingUserData() {
    Bytes message = StatusMessage({0x07, 0x08, 0x09});
    message.pop_back();
    message.pop_back();
    return message;
}

INSTANTIATE_TEST_SUITE_P(Handle, HandleShortPayloadTest,
                         testing::Values(ShortPayload{"Info", {0xD0, 0x01, 0x02, 0x03}, 0},
                                         ShortPayload{"ErrorResponse", {0xDF, 0x34}, 0},
                                         ShortPayload{"StatusMessage", Prefix(StatusMessage(), 11), 0},
                                         ShortPayload{"StatusUserData", StatusWithMissingUserData(), 21}),
                         [](const testing::TestParamInfo<ShortPayload>& info) {
                             // The case names become the test names, so they must be unique and
                             // valid as identifiers.
                             return std::string(info.param.name);
                         });

TEST_F(HandleTest, HandleStateCopiesUserDataAfterTheHeader) {
    const std::uint8_t user_data[] = {7, 8, 9};
    // The state goes out as 0xDB, a little-endian device id, the length, and then the user data.
    // With a length of 0 and nullptr, only the four header bytes go out, so the two calls write 7
    // + 4 = 11 bytes.
    handle.SendHandleState(0x0102, 3, user_data);
    handle.SendHandleState(0x1234, 0, nullptr);
    EXPECT_EQ(pty.Read(11), (Bytes{0xDB, 0x02, 0x01, 0x03, 7, 8, 9, 0xDB, 0x34, 0x12, 0x00}));
}

// --- GetStrovaneStatus where the handle stops short ---

Bytes Report() {
    // The 18 payload bytes are 0x20+i, so the checks read payload byte 2 as error flag 0x22 and
    // byte 4 as device id 0x24. A 0x00 follows the payload.
    Bytes report{0xDA};
    for (std::uint8_t i = 0; i < 18; ++i) report.push_back(static_cast<std::uint8_t>(0x20 + i));
    report.push_back(0x00);
    return report;
}

TEST_F(HandleTest, StatusReportSkipEndsWhenTheHandleFallsSilent) {
    handle.timeout = kQuickTimeout;
    Queue({0x11, 0x22});
    const Devices::StrovaneStatus status = handle.GetStrovaneStatus();
    // Two bytes that are not 0xDA, followed by silence, give kNoReply, and the skipped bytes are
    // consumed rather than left on the port.
    EXPECT_EQ(status.error_flag, Devices::StrovaneStatus::kNoReply);
    EXPECT_EQ(status.device_id, 0);
    EXPECT_EQ(stream.Available(), 0);
}

TEST_F(HandleTest, StatusReportSkipPassesOverARealZeroByte) {
    // The 0x00 and 0x22 before the report's 0xDA are skipped; the values come from the report
    // itself.
    Queue(Join({{0x11, 0x00, 0x22}, Report()}));
    const Devices::StrovaneStatus status = handle.GetStrovaneStatus();
    EXPECT_EQ(status.error_flag, 0x22);
    EXPECT_EQ(status.device_id, 0x24);
}

TEST_F(HandleTest, ShortStatusReportIsNoReplyRatherThanStaleBytes) {
    handle.timeout = kQuickTimeout;
    // A full report first, so that rx_buffer holds decodable bytes.
    Queue(Report());
    // This first read leaves the earlier report's bytes in the handle's buffer, which the short
    // report that follows must not reuse.
    EXPECT_EQ(handle.GetStrovaneStatus().error_flag, 0x22);
    Queue(Prefix(Report(), 10));
    const Devices::StrovaneStatus status = handle.GetStrovaneStatus();
    EXPECT_EQ(status.error_flag, Devices::StrovaneStatus::kNoReply);
    EXPECT_EQ(status.device_id, 0);
    // All the fields are zero, not the first report's values.
    EXPECT_EQ(status.battery_level, 0.0f);
}

// A report whose 18 bytes hold an escape pair (0xC0 at decoded byte 5): 19
// stuffed bytes, then the frame's END when `end` is set.
Bytes EscapedReport(bool end) {
    // Payload byte 5 is sent as DB DC. The frame is therefore the code, 17 plain bytes and the
    // pair, 20 bytes in all, or 21 with END. Bytes 2 and 4 still decode as 0x22 and 0x24.
    Bytes report{0xDA};
    for (std::uint8_t i = 0; i < 18; ++i) {
        if (i == 5) {
            report.insert(report.end(), {0xDB, 0xDC});
        } else {
            report.push_back(static_cast<std::uint8_t>(0x20 + i));
        }
    }
    if (end) report.push_back(0xC0);
    return report;
}

struct AfterEscapedReport {
    const char* name;
    bool end;  // the report is closed with END
};

class HandleAfterEscapedReportTest : public HandleTest,
                                     public testing::WithParamInterface<AfterEscapedReport> {};

// The report's END is taken with it, and a sender that sends none loses no
// byte of the next message: either way the next Receive reads a whole
// status message.
TEST_P(HandleAfterEscapedReportTest, TheNextReceiveReadsTheNextMessage) {
    Queue(Join({EscapedReport(GetParam().end), StatusMessage({0x07})}));
    const Devices::StrovaneStatus status = handle.GetStrovaneStatus();
    EXPECT_EQ(status.error_flag, 0x22);
    EXPECT_EQ(status.device_id, 0x24);
    // 23 is exactly the queued status message (22 + 1 user byte), so the report and any END were
    // consumed and nothing of the message was.
    EXPECT_EQ(stream.Available(), 23);
    // 21 header bytes plus one user byte give 22.
    EXPECT_EQ(handle.Receive(), 22);
    EXPECT_EQ(handle.events, (std::vector<std::string>{"status", "status record"}));
    EXPECT_EQ(handle.status_user_data, (Bytes{0x07}));
}

INSTANTIATE_TEST_SUITE_P(Handle, HandleAfterEscapedReportTest,
                         testing::Values(AfterEscapedReport{"ClosedWithEnd", true},
                                         AfterEscapedReport{"NotClosed", false}),
                         [](const testing::TestParamInfo<AfterEscapedReport>& info) {
                             return std::string(info.param.name);
                         });

// A report that ends with its escape pair and nothing after it: the wait
// for an END that is not coming is short, and the next report still reads.
TEST_F(HandleTest, EscapedReportWithoutEndLeavesTheNextReportWhole) {
    handle.timeout = kQuickTimeout;
    Queue(EscapedReport(false));
    // With no END after the escape pair, the call must still return once the wait ends under the
    // quick timeout.
    EXPECT_EQ(handle.GetStrovaneStatus().device_id, 0x24);
    Queue(Report());
    EXPECT_EQ(handle.GetStrovaneStatus().device_id, 0x24);
    // An empty port shows that neither call left bytes behind for a later read.
    EXPECT_EQ(stream.Available(), 0);
}

// --- MyHandle, the discovery probe's handle ---

struct ProbeReply {
    const char* name;
    Bytes bytes;
    bool answered;
};

class MyHandleTest : public testing::TestWithParam<ProbeReply> {};

TEST_P(MyHandleTest, AnsweredAfterOneReceive) {
    PtyPair pty;
    IO::SerialStream stream{pty.path()};
    Devices::MyHandle handle{&stream};
    // The timeout and short-info cases wait out this timeout inside Receive.
    handle.timeout = kQuickTimeout;
    EXPECT_FALSE(handle.answered);
    ASSERT_TRUE(pty.Write(GetParam().bytes));
    ASSERT_TRUE(pty.WaitUntilWaiting(static_cast<int>(GetParam().bytes.size())));
    // Receive's return value is ignored here; only the answered flag is checked.
    handle.Receive();
    EXPECT_EQ(handle.answered, GetParam().answered);
}

// An info reply or a status message, with or without user data, sets answered. An error response,
// silence, a reply starting 0x0B, or an info reply cut short leaves it false.
INSTANTIATE_TEST_SUITE_P(
    Handle, MyHandleTest,
    testing::Values(ProbeReply{"Info", Info(), true}, ProbeReply{"StatusMessage", StatusMessage(), true},
                    ProbeReply{"StatusMessageWithoutUserData", StatusMessage({}), true},
                    ProbeReply{"ErrorResponse", ErrorResponse(), false}, ProbeReply{"Timeout", {}, false},
                    ProbeReply{"ArmIdentityReply", Join({{0x0B}, Bytes(21, 0x04)}), false},
                    ProbeReply{"ShortInfo", {0xD0, 0x01, 0x02}, false}),
    [](const testing::TestParamInfo<ProbeReply>& info) { return std::string(info.param.name); });

}  // namespace
