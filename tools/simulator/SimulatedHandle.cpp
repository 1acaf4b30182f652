// The handle's messages, built with the library's message set and wire helpers.
#include "SimulatedHandle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Slip.h"
#include "Trevu/HardwareAPI/Wire.h"
#include "Trace.h"

namespace Trevu {
namespace Simulator {

namespace Messages = HardwareAPI::Devices::HandleMessages;
namespace Slip = HardwareAPI::Slip;
namespace Wire = HardwareAPI::Wire;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string Hex(unsigned value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Q15 fixed point, saturated: 1.0 becomes 32767.
std::int16_t Q15(float value) {
    const long scaled = std::lround(double{value} * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768L, 32767L));
}

}  // namespace

std::vector<std::uint8_t> Stuff(const std::uint8_t* decoded, std::size_t length) {
    std::vector<std::uint8_t> frame;
    frame.reserve(2 * length + 1);
    for (std::size_t i = 0; i < length; ++i) {
        if (decoded[i] == Slip::END) {
            frame.push_back(Slip::ESC);
            frame.push_back(Slip::ESC_END);
        } else if (decoded[i] == Slip::ESC) {
            frame.push_back(Slip::ESC);
            frame.push_back(Slip::ESC_ESC);
        } else {
            frame.push_back(decoded[i]);
        }
    }
    frame.push_back(Slip::END);
    return frame;
}

SimulatedHandle::SimulatedHandle(bool status_report)
    : status_report_(status_report), start_(std::chrono::steady_clock::now()) {}

SimulatedHandle::Sensors SimulatedHandle::Sample() const {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    Sensors sensors;
    // The handle turns slowly back and forth about its long axis (z), up to
    // 30 degrees either way, once every 8 seconds.
    const double angle = (30.0 * kPi / 180.0) * std::sin(2.0 * kPi * t / 8.0);
    sensors.quaternion[0] = static_cast<float>(std::cos(angle / 2.0));
    sensors.quaternion[1] = 0.0f;
    sensors.quaternion[2] = 0.0f;
    sensors.quaternion[3] = static_cast<float>(std::sin(angle / 2.0));
    // A magnet moving slowly past the hall sensor: levels 4 to 20.
    sensors.hall_effect_sensor_level =
        static_cast<std::uint8_t>(12.0 + 8.0 * std::sin(2.0 * kPi * t / 5.0) + 0.5);
    // Buttons change once a second, in the order 0, 1, 3, 2, 4, 5, 7, 6.
    static const std::uint8_t kButtonSequence[8] = {0, 1, 3, 2, 4, 5, 7, 6};
    sensors.buttons = kButtonSequence[static_cast<long>(t) % 8];
    // A battery that drains slowly from 3.9 V, down to 3.3 V at the most.
    sensors.battery_volts = static_cast<float>(std::max(3.3, 3.9 - 0.0005 * t));
    return sensors;
}

Reply SimulatedHandle::Info() const {
    Reply reply;
    reply.bytes.assign(1 + Messages::Info.size, 0);
    reply.bytes[0] = Messages::Info.code;
    std::uint8_t* payload = reply.bytes.data() + 1;
    payload[0] = kToolDataRemaining;
    Wire::WriteU16(payload + 2, kDeviceId);  // its high byte is the model number
    payload[4] = kHardwareVersion;
    payload[5] = kFirmwareVersion;
    char text[112];
    std::snprintf(text, sizeof text,
                  "handle info: id 0x%04X, model %u, hardware %u, firmware %u, tool data %u",
                  kDeviceId, kModelNumber, kHardwareVersion, kFirmwareVersion, kToolDataRemaining);
    reply.meaning = text;
    return reply;
}

Reply SimulatedHandle::StatusMessage() const {
    const Sensors sensors = Sample();
    Reply reply;
    reply.bytes.assign(1 + Messages::StatusMessage.size + user_data_.size(), 0);
    reply.bytes[0] = Messages::StatusMessage.code;
    std::uint8_t* payload = reply.bytes.data() + 1;
    Wire::WriteU16(payload, kDeviceId);
    payload[2] = 0;  // error_flag
    payload[3] = sensors.hall_effect_sensor_level;
    for (int i = 0; i < 4; ++i) Wire::WriteFloat(payload + 4 + 4 * i, sensors.quaternion[i]);
    payload[20] = static_cast<std::uint8_t>(user_data_.size());
    std::copy(user_data_.begin(), user_data_.end(), payload + 21);
    reply.meaning = "status message: quaternion (" + FormatFloats(sensors.quaternion, 4) +
                    "), hall " + std::to_string(sensors.hall_effect_sensor_level) + ", " +
                    std::to_string(user_data_.size()) + " bytes of user data";
    return reply;
}

// The 18 decoded bytes: 0 report version, 1 decoded size, 2 error_flag,
// 3 buttons (bits 5-7) and hall level (bits 0-4), 4 device id, 5-7 zero,
// 8-15 quaternion w, x, y, z as signed Q15, 16 battery ((volts - 3) / 0.005),
// 17 a frame counter. The counter runs through every byte value, so END and
// ESC do occur and are escaped.
Reply SimulatedHandle::StatusReport() {
    const Sensors sensors = Sample();
    std::uint8_t decoded[Messages::kStatusReportDecodedSize] = {};
    decoded[0] = 0x01;
    decoded[1] = Messages::kStatusReportDecodedSize;
    decoded[2] = 0;
    decoded[3] = static_cast<std::uint8_t>((sensors.buttons << 5) |
                                           (sensors.hall_effect_sensor_level & 0x1F));
    decoded[4] = static_cast<std::uint8_t>(kDeviceId & 0xFF);
    for (int i = 0; i < 4; ++i) {
        Wire::WriteU16(decoded + 8 + 2 * i, static_cast<std::uint16_t>(Q15(sensors.quaternion[i])));
    }
    decoded[16] = static_cast<std::uint8_t>(std::lround((sensors.battery_volts - 3.0) / 0.005));
    decoded[17] = report_counter_++;

    Reply reply;
    reply.bytes.push_back(Messages::StatusReport.code);
    const std::vector<std::uint8_t> frame = Stuff(decoded, sizeof decoded);
    reply.bytes.insert(reply.bytes.end(), frame.begin(), frame.end());
    char text[160];
    std::snprintf(text, sizeof text,
                  "status report #%u: buttons %u, hall %u, battery %.3f V, quaternion w %.4f, "
                  "%zu escapes",
                  decoded[17], sensors.buttons, sensors.hall_effect_sensor_level,
                  double{sensors.battery_volts}, double{sensors.quaternion[0]},
                  frame.size() - 1 - sizeof decoded);
    reply.meaning = text;
    return reply;
}

Reply SimulatedHandle::ErrorResponse(std::uint8_t error_code) const {
    Reply reply;
    reply.bytes.assign(1 + Messages::ErrorResponse.size, 0);
    reply.bytes[0] = Messages::ErrorResponse.code;
    Wire::WriteU16(reply.bytes.data() + 1, kDeviceId);
    reply.bytes[3] = error_code;
    reply.meaning = "error response, code " + std::to_string(error_code);
    return reply;
}

Step SimulatedHandle::Process(const std::uint8_t* input, std::size_t length) {
    Step step;
    const std::uint8_t code = input[0];
    if (code == Messages::Wakeup.request_code) {
        step.consumed = Messages::Wakeup.request_length;
        step.meaning = "wakeup";
        step.reply = Info();
    } else if (code == Messages::StatusRequest.request_code) {
        step.consumed = Messages::StatusRequest.request_length;
        step.meaning = "status request";
        step.reply = status_report_ ? StatusReport() : StatusMessage();
    } else if (code == Messages::kHandleStateCode) {
        if (length < Messages::kHandleStateHeaderLength) return step;
        const std::uint16_t device_id = Wire::ReadU16(input + 1);
        const std::size_t data_length = input[3];
        if (length < Messages::kHandleStateHeaderLength + data_length) return step;
        step.consumed = Messages::kHandleStateHeaderLength + data_length;
        // 0 addresses whichever handle is there.
        if (device_id != 0 && device_id != kDeviceId) {
            step.meaning = "handle state for device " + Hex(device_id, "0x%04X") + " (not this one)";
            step.reply = ErrorResponse(kWrongDevice);
        } else {
            const std::uint8_t* data = input + Messages::kHandleStateHeaderLength;
            user_data_.assign(data, data + data_length);
            step.meaning = "handle state with " + std::to_string(data_length) + " bytes of user data";
        }
    } else {
        step.consumed = 1;
        step.meaning = "unknown request";
        step.reply = ErrorResponse(kUnknownRequest);
    }
    return step;
}

Step SimulatedHandle::Abandon(const std::uint8_t*, std::size_t length) {
    Step step;
    step.consumed = length;
    step.meaning = "incomplete request";
    step.reply = ErrorResponse(kIncompleteRequest);
    return step;
}

}  // namespace Simulator
}  // namespace Trevu
