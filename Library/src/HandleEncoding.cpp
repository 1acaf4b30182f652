// The handle's messages: replies, the framed status report and the
// handle-state request as the device sees them, and the host's decoders of
// the two status answers.
#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"

#include <algorithm>
#include <cmath>

#include "Trevu/HardwareAPI/Slip.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {
namespace HandleEncoding {

namespace Messages = HandleMessages;

namespace {

// Written as the report's first byte and its size as the second; DecodeStatusReport reads neither
// back.
constexpr std::uint8_t kStatusReportVersion = 1;

// Holds the code byte, then format.size zeroed payload bytes, plus extra bytes for variable user
// data: a status message with 5 user bytes gives 1 + 21 + 5 = 27 bytes.
std::vector<std::uint8_t> EmptyReply(const ReplyFormat& format, std::size_t extra = 0) {
    std::vector<std::uint8_t> reply(1 + format.size + extra, 0);
    reply[0] = format.code;
    return reply;
}

// Q15 fixed point, saturated: 1.0 becomes 32767.
std::int16_t Q15(float value) {
    // Scaled in double and rounded, so 0.5 gives 16384 and -1.0 gives -32768, which fits without
    // clamping.
    const long scaled = std::lround(double{value} * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768L, 32767L));
}

}  // namespace

// Payload byte 1 stays zero and no separate model number is written; the receiver takes the model
// from the high byte of device_id.
std::vector<std::uint8_t> InfoReply(const HandleInfo& info) {
    std::vector<std::uint8_t> reply = EmptyReply(Messages::Info);
    std::uint8_t* payload = reply.data() + 1;
    payload[0] = info.tool_data_remaining;
    Wire::WriteU16(payload + 2, info.device_id);
    payload[4] = info.hardware_version;
    payload[5] = info.firmware_version;
    return reply;
}

std::vector<std::uint8_t> StatusMessageReply(const HandleStatusMessage& message) {
    std::vector<std::uint8_t> reply = EmptyReply(Messages::StatusMessage, message.user_data_length);
    std::uint8_t* payload = reply.data() + 1;
    Wire::WriteU16(payload, message.device_id);
    payload[2] = message.error_flag;
    payload[3] = message.hall_effect_sensor_level;
    // The four floats fill payload bytes 4 to 19, so the length lands at 20 and user data starts
    // at 21, the layout DecodeStatusMessage reads back.
    for (int i = 0; i < 4; ++i) Wire::WriteFloat(payload + 4 + 4 * i, message.quaternion[i]);
    payload[20] = message.user_data_length;
    std::copy(message.user_data, message.user_data + message.user_data_length, payload + 21);
    return reply;
}

std::vector<std::uint8_t> ErrorResponseReply(const HandleErrorResponse& response) {
    std::vector<std::uint8_t> reply = EmptyReply(Messages::ErrorResponse);
    Wire::WriteU16(reply.data() + 1, response.device_id);
    reply[3] = response.error_code;
    return reply;
}

void EncodeStatusReport(const StatusReportContent& content, std::uint8_t* decoded) {
    // Zero filling leaves bytes 5 to 7 as zero padding, which DecodeStatusReport skips.
    std::fill(decoded, decoded + Messages::kStatusReportDecodedSize, 0);
    decoded[0] = kStatusReportVersion;
    decoded[1] = Messages::kStatusReportDecodedSize;
    decoded[2] = content.error_flag;
    // Buttons take the top three bits and the level the low five: buttons 5 and level 20 give 0xA0
    // | 0x14 = 0xB4.
    decoded[3] =
        static_cast<std::uint8_t>((content.buttons << 5) | (content.hall_effect_sensor_level & 0x1F));
    decoded[4] = content.device_id;
    for (int i = 0; i < 4; ++i) {
        Wire::WriteU16(decoded + 8 + 2 * i, static_cast<std::uint16_t>(Q15(content.quaternion[i])));
    }
    // 3.0 V plus 0.005 V per step: 3.7 V gives 140 and 4.2 V gives 240.
    decoded[16] = static_cast<std::uint8_t>(std::lround((content.battery_level - 3.0) / 0.005));
    decoded[17] = content.frame_counter;
}

std::vector<std::uint8_t> StatusReportReply(const StatusReportContent& content) {
    std::uint8_t decoded[Messages::kStatusReportDecodedSize];
    EncodeStatusReport(content, decoded);
    // The code byte goes before the SLIP frame unescaped, because FitStatusReport checks bytes[0]
    // before feeding the rest to the decoder.
    std::vector<std::uint8_t> reply{Messages::StatusReport.code};
    const std::vector<std::uint8_t> frame = Slip::Encode(decoded, sizeof decoded);
    reply.insert(reply.end(), frame.begin(), frame.end());
    return reply;
}

// The payload starts after the code byte; the user data are not copied here, and
// ReceiveStatusMessage reads user_data_length more bytes once this returns.
void DecodeStatusMessage(const std::uint8_t* payload, HandleStatusMessage& message) {
    message.device_id = Wire::ReadU16(payload);
    message.error_flag = payload[2];
    message.hall_effect_sensor_level = payload[3];
    for (int i = 0; i < 4; ++i) message.quaternion[i] = Wire::ReadFloat(payload + 4 + 4 * i);
    message.user_data_length = payload[20];
}

float FromQ15(std::uint16_t raw) {
    // The inverse of Q15: the raw bits are read as signed, so 0x4000 gives 0.5 and 0xC000 gives
    // -0.5.
    return static_cast<float>(static_cast<std::int16_t>(raw) * 0.000030517578125);
}

StatusReportContent DecodeStatusReport(const std::uint8_t* decoded) {
    StatusReportContent content;
    content.error_flag = decoded[2];
    content.hall_effect_sensor_level = decoded[3] & 0x1F;
    content.buttons = static_cast<std::uint8_t>(decoded[3] >> 5);
    content.device_id = decoded[4];
    for (int i = 0; i < 4; ++i) content.quaternion[i] = FromQ15(Wire::ReadU16(decoded + 8 + 2 * i));
    content.battery_level = static_cast<float>(3.0 + decoded[16] * 0.005);
    content.frame_counter = decoded[17];
    return content;
}

// The caller's buffer must hold request_length + data_length bytes; the return value is how many
// of them to send.
std::size_t EncodeHandleState(std::uint16_t device_id, std::uint8_t data_length,
                              const std::uint8_t* user_data, std::uint8_t* request) {
    request[0] = Messages::HandleState.request_code;
    Wire::WriteU16(request + 1, device_id);
    request[3] = data_length;
    if (data_length > 0) {
        std::copy(user_data, user_data + data_length, request + Messages::HandleState.request_length);
    }
    return Messages::HandleState.request_length + data_length;
}

// Returns 0 until the header and all input[3] declared user bytes have arrived, so the caller can
// wait for more; user_data points into input and is not copied.
std::size_t DecodeHandleState(const std::uint8_t* input, std::size_t length, HandleStateRequest& request) {
    const std::size_t header = Messages::HandleState.request_length;
    if (length < header) return 0;
    const std::size_t total = header + input[3];
    if (length < total) return 0;
    request.device_id = Wire::ReadU16(input + 1);
    request.data_length = input[3];
    request.user_data = input + header;
    return total;
}

}  // namespace HandleEncoding
}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
