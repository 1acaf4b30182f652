// The handle's messages in both directions: the replies it sends (info,
// status message, error response, the framed status report) and the
// handle-state request it reads, and the decoders of its status answers that
// Handle and the HandleReader share, so that each layout is spelled once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Handle.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {
namespace HandleEncoding {

// The info reply. The payload carries device_id in bytes 2 and 3, so its high
// byte is what the host reads as the model number; device_model_number is
// not written on its own, and payload byte 1 is zero.
std::vector<std::uint8_t> InfoReply(const HandleInfo& info);
// The status message, followed by its user_data_length bytes of user data.
std::vector<std::uint8_t> StatusMessageReply(const HandleStatusMessage& message);
std::vector<std::uint8_t> ErrorResponseReply(const HandleErrorResponse& response);

// What a status report says, before it is packed into its 18 bytes.
struct StatusReportContent {
    std::uint8_t device_id = 0;  // the low byte of the handle's device_id
    std::uint8_t error_flag = 0;
    std::uint8_t hall_effect_sensor_level = 0;       // 0 to 31
    std::uint8_t buttons = 0;                        // 0 to 7
    float quaternion[4] = {1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z, each sent as signed Q15
    float battery_level = 3.0f;                      // volts, sent as (volts - 3) / 0.005
    std::uint8_t frame_counter = 0;
};

// The 18 bytes DecodeStrovaneStatus reads: 0 report version (1), 1 the size
// (18), 2 error_flag, 3 buttons (bits 5-7) and hall level (bits 0-4), 4 device
// id, 5-7 zero, 8-15 quaternion w, x, y, z as signed Q15 (saturated), 16
// battery, 17 the frame counter.
void EncodeStatusReport(const StatusReportContent& content, std::uint8_t* decoded);
// The framed report as it goes on the wire: its code, then the 18 bytes
// SLIP-stuffed and closed with END.
std::vector<std::uint8_t> StatusReportReply(const StatusReportContent& content);

// The status message's first 21 payload bytes (after its code): every field
// but user_data, which follows them on the wire.
void DecodeStatusMessage(const std::uint8_t* payload, HandleStatusMessage& message);
// The 18 unstuffed bytes of a status report, all four quaternion components
// included. DecodeStrovaneStatus gives its documented part of it.
StatusReportContent DecodeStatusReport(const std::uint8_t* decoded);
// A signed Q15 component of the report as a float: 32767 is 0.999969...
float FromQ15(std::uint16_t raw);

// The handle-state request, as the handle reads it.
struct HandleStateRequest {
    std::uint16_t device_id = 0;
    std::uint8_t data_length = 0;
    const std::uint8_t* user_data = nullptr;  // points into the request
};
// Writes the request into `request` (room for 4 + data_length bytes) and
// returns its length. user_data may be null when data_length is 0.
std::size_t EncodeHandleState(std::uint16_t device_id, std::uint8_t data_length,
                              const std::uint8_t* user_data, std::uint8_t* request);
// Reads the handle-state request at the front of `input`, whose first byte is
// its code: the request's whole length, or 0 while it is incomplete.
std::size_t DecodeHandleState(const std::uint8_t* input, std::size_t length, HandleStateRequest& request);

}  // namespace HandleEncoding
}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
