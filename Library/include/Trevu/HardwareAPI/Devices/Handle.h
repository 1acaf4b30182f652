// Handle: the tool device, its message set, receive dispatch and status report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Trevu/HardwareAPI/Devices/Device.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {

// A reply the handle sends: its header code and the payload that follows.
struct ReplyFormat {
    std::uint8_t code;
    std::uint16_t size;
};

// The handle's messages. Inline, so that each is one object in the whole program:
// a message looked up in a table is the same address in every file.
namespace HandleMessages {
// Requests; their replies, if any, are read by a later Receive.
inline constexpr Message Wakeup{0x0A, 0, 1, 0, 0};
inline constexpr Message StatusRequest{0xDA, 0, 1, 0, 0};
// code, device_id, data_length; then data_length bytes of user data.
inline constexpr Message HandleState{0xDB, 0, 4, 0, 0};
constexpr std::uint8_t kHandleStateCode = HandleState.request_code;
constexpr std::size_t kHandleStateHeaderLength = HandleState.request_length;
// Replies. The status message is followed by user_data_length more bytes.
inline constexpr ReplyFormat Info{0xD0, 6};
inline constexpr ReplyFormat StatusMessage{0xDA, 21};
inline constexpr ReplyFormat ErrorResponse{0xDF, 3};
// The info payload carries device_id in bytes 2 and 3: its high byte, byte 3,
// is the device_model_number, kHandleModelNumber for a handle.
constexpr std::size_t kInfoModelNumberAt = 3;
constexpr std::uint8_t kHandleModelNumber = 5;
// The byte-stuffed status report read by GetStrovaneStatus: 18 bytes once
// unstuffed, sent stuffed and followed by one trailing byte, so 19 raw bytes
// when nothing needed escaping and one more for each escape pair.
inline constexpr ReplyFormat StatusReport{0xDA, 19};
constexpr std::size_t kStatusReportDecodedSize = 18;

// Every request and every reply, for code that walks the table.
inline constexpr const Message* kRequests[] = {&Wakeup, &StatusRequest, &HandleState};
inline constexpr const ReplyFormat* kReplies[] = {&Info, &StatusMessage, &ErrorResponse, &StatusReport};
}  // namespace HandleMessages

struct HandleInfo {
    std::uint16_t device_id;
    std::uint8_t tool_data_remaining;
    std::uint8_t device_model_number;
    std::uint8_t hardware_version;
    std::uint8_t firmware_version;
};

struct HandleStatusMessage {
    std::uint16_t device_id;
    float quaternion[4];
    std::uint8_t error_flag;
    std::uint8_t hall_effect_sensor_level;
    std::uint8_t user_data_length;
    std::uint8_t user_data[255];
};

struct HandleErrorResponse {
    std::uint16_t device_id;
    std::uint8_t error_code;
};

// The decoded status report.
struct StrovaneStatus {
    std::uint8_t device_id = 0;
    float quaternion = 0.0f;
    std::uint8_t error_flag = 0;
    std::uint8_t hall_effect_sensor_level = 0;
    std::uint8_t buttons = 0;
    float battery_level = 0.0f;

    // error_flag values of the reports that could not be read.
    static constexpr std::uint8_t kUndecodable = 1;
    static constexpr std::uint8_t kNoReply = 2;
};

class Handle : public Device {
public:
    explicit Handle(IO::SerialStream* stream);
    ~Handle() override = default;

    void SendDeviceWakeup();
    // user_data may be null when data_length is 0.
    void SendHandleState(std::uint16_t device_id, std::uint8_t data_length, const std::uint8_t* user_data);
    void RequestStatus();

    // Reads one header code and at most one message, and reports it through
    // the hooks. Returns the payload bytes read, or -1 for a code that is none
    // of the handle's replies (a timeout included). A message whose payload
    // does not arrive whole reaches no hook.
    std::int32_t Receive();

    // Skips to the next status report and decodes it.
    StrovaneStatus GetStrovaneStatus();

    // Receive hooks, record form then field form for each reply kind.
    // Receive calls the field form first and the record form after it.
    virtual void OnReceiveHandleInfoRecord(const HandleInfo& record);
    virtual void OnReceiveHandleInfo(std::uint8_t tool_data_remaining, std::uint16_t device_id,
                                     std::uint8_t device_model_number, std::uint8_t hardware_version,
                                     std::uint8_t firmware_version);
    virtual void OnReceiveHandleStatusMessageRecord(const HandleStatusMessage& record);
    virtual void OnReceiveHandleStatusMessage(std::uint16_t device_id, const float* quaternion,
                                              std::uint8_t error_flag, std::uint8_t hall_effect_sensor_level,
                                              std::uint8_t user_data_length, const std::uint8_t* user_data);
    virtual void OnReceiveHandleErrorResponseRecord(const HandleErrorResponse& record);
    virtual void OnReceiveHandleErrorResponse(std::uint16_t device_id, std::uint8_t error_code);

private:
    std::int32_t ReceiveInfo();
    std::int32_t ReceiveStatusMessage();
    std::int32_t ReceiveErrorResponse();
    // Reads the END that closes a status report, if it is there.
    void TakeFrameEnd();
};

// Decodes the 18 unstuffed bytes of a status report.
StrovaneStatus DecodeStrovaneStatus(const std::uint8_t* decoded);

}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
