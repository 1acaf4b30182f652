// The handle's messages, read and built with the library's encoders of the
// handle's side of its messages.
#include "SimulatedHandle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <time.h>

#include "Trace.h"
#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"

namespace Trevu {
namespace Simulator {

namespace Messages = HardwareAPI::Devices::HandleMessages;
namespace Encoding = HardwareAPI::Devices::HandleEncoding;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Formats a value with a printf pattern, for example Hex(0x12, "0x%04X") gives "0x0012".
std::string Hex(unsigned value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// start_ is the zero of Sample's clock; status_report_ decides whether status requests get a
// status report or a status message.
SimulatedHandle::SimulatedHandle(bool status_report)
    : status_report_(status_report), start_(std::chrono::steady_clock::now()) {}

// Values come from the seconds since construction. For example, at t = 2 s the angle is 30° ·
// sin(π/2) = 30°, so w = cos 15° ≈ 0.966 and z = sin 15° ≈ 0.259. Values set by Control then
// replace the computed ones.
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
    // The index is the whole seconds modulo 8; for example, t = 9.7 s gives index 1, so buttons 1.
    sensors.buttons = kButtonSequence[static_cast<long>(t) % 8];
    // A battery that drains slowly from 3.9 V, down to 3.3 V at the most.
    sensors.battery_volts = static_cast<float>(std::max(3.3, 3.9 - 0.0005 * t));
    if (set_quaternion_) std::copy(set_quaternion_->begin(), set_quaternion_->end(), sensors.quaternion);
    if (set_buttons_) sensors.buttons = *set_buttons_;
    if (set_hall_) sensors.hall_effect_sensor_level = *set_hall_;
    if (set_battery_) sensors.battery_volts = *set_battery_;
    return sensors;
}

// done() demands that every value parsed and that no word follows. Each accepted setting replaces
// the simulated value until auto clears it.
std::string SimulatedHandle::Control(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    const auto done = [&words]() {
        std::string rest;
        return !words.fail() && !(words >> rest);
    };
    if (command == "buttons") {
        int buttons = -1;
        words >> buttons;
        // Values outside 0 to 7 are refused before the narrowing cast, so no value wraps.
        if (!done() || buttons < 0 || buttons > 7) return "error: buttons takes 0 to 7";
        set_buttons_ = static_cast<std::uint8_t>(buttons);
    } else if (command == "quaternion") {
        std::array<float, 4> quaternion{};
        for (float& component : quaternion) words >> component;
        if (!done() ||
            !std::all_of(quaternion.begin(), quaternion.end(), [](float v) { return std::isfinite(v); })) {
            return "error: quaternion takes four numbers W X Y Z";
        }
        set_quaternion_ = quaternion;
    } else if (command == "hall") {
        int level = -1;
        words >> level;
        if (!done() || level < 0 || level > 31) return "error: hall takes 0 to 31";
        set_hall_ = static_cast<std::uint8_t>(level);
    } else if (command == "battery") {
        float volts = 0.0f;
        words >> volts;
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too.
        if (!done() || !(volts >= 3.0f && volts <= 4.275f)) return "error: battery takes 3.0 to 4.275 volts";
        set_battery_ = volts;
    } else if (command == "time") {
        // When the command before it took effect, on the monotonic clock that
        // the library's readings and time.monotonic() use: for timing a press.
        if (!done()) return "error: time takes nothing";
        char text[48];
        std::snprintf(text, sizeof text, "ok %.9f", applied_seconds_);
        return text;
    } else if (command == "auto") {
        if (!done()) return "error: auto takes nothing";
        set_quaternion_.reset();
        set_buttons_.reset();
        set_hall_.reset();
        set_battery_.reset();
    } else {
        return "error: unknown command '" + command + "' (buttons, quaternion, hall, battery, auto, time)";
    }
    // Only accepted setting commands and auto reach this point; errors and time leave the recorded
    // moment as it was.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    applied_seconds_ = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    return "ok";
}

// The wakeup reply: the handle's fixed identity, encoded by the library, with the same values in
// its trace text.
Reply SimulatedHandle::Info() const {
    HardwareAPI::Devices::HandleInfo info{};
    info.device_id = kDeviceId;  // its high byte is the model number
    info.tool_data_remaining = kToolDataRemaining;
    info.device_model_number = kModelNumber;
    info.hardware_version = kHardwareVersion;
    info.firmware_version = kFirmwareVersion;
    Reply reply;
    reply.bytes = Encoding::InfoReply(info);
    char text[112];
    std::snprintf(text, sizeof text,
                  "handle info: id 0x%04X, model %u, hardware %u, firmware %u, tool data %u", kDeviceId,
                  kModelNumber, kHardwareVersion, kFirmwareVersion, kToolDataRemaining);
    reply.meaning = text;
    return reply;
}

// The status message carries the orientation, the hall level and the user data that the last
// accepted handle state request stored; buttons and battery are not in it.
Reply SimulatedHandle::StatusMessage() const {
    const Sensors sensors = Sample();
    HardwareAPI::Devices::HandleStatusMessage message{};
    message.device_id = kDeviceId;
    std::copy(sensors.quaternion, sensors.quaternion + 4, message.quaternion);
    message.error_flag = 0;
    message.hall_effect_sensor_level = sensors.hall_effect_sensor_level;
    message.user_data_length = static_cast<std::uint8_t>(user_data_.size());
    std::copy(user_data_.begin(), user_data_.end(), message.user_data);
    Reply reply;
    reply.bytes = Encoding::StatusMessageReply(message);
    reply.meaning = "status message: quaternion (" + FormatFloats(sensors.quaternion, 4) + "), hall " +
                    std::to_string(sensors.hall_effect_sensor_level) + ", " +
                    std::to_string(user_data_.size()) + " bytes of user data";
    return reply;
}

// The report's frame counter runs through every byte value, so END and ESC
// do occur and are escaped.
Reply SimulatedHandle::StatusReport() {
    // The report carries only the low byte of kDeviceId. Each report takes the next frame counter,
    // so successive reports differ even when the sensors do not.
    const Sensors sensors = Sample();
    Encoding::StatusReportContent content;
    content.device_id = static_cast<std::uint8_t>(kDeviceId & 0xFF);
    content.error_flag = 0;
    content.hall_effect_sensor_level = sensors.hall_effect_sensor_level;
    content.buttons = sensors.buttons;
    std::copy(sensors.quaternion, sensors.quaternion + 4, content.quaternion);
    content.battery_level = sensors.battery_volts;
    content.frame_counter = report_counter_++;

    Reply reply;
    reply.bytes = Encoding::StatusReportReply(content);
    // Code, stuffed bytes, END: whatever is beyond the report's own size is escapes.
    const std::size_t escapes =
        reply.bytes.size() - 2 - HardwareAPI::Devices::HandleMessages::kStatusReportDecodedSize;
    // With no escapes, the size is the decoded size plus 2; each escaped byte adds one, so the
    // difference counts them.
    char text[160];
    std::snprintf(text, sizeof text,
                  "status report #%u: buttons %u, hall %u, battery %.3f V, quaternion w %.4f, "
                  "%zu escapes",
                  content.frame_counter, sensors.buttons, sensors.hall_effect_sensor_level,
                  double{sensors.battery_volts}, double{sensors.quaternion[0]}, escapes);
    reply.meaning = text;
    return reply;
}

// An error response names this handle's device id and the given error code.
Reply SimulatedHandle::ErrorResponse(std::uint8_t error_code) const {
    Reply reply;
    reply.bytes = Encoding::ErrorResponseReply({kDeviceId, error_code});
    reply.meaning = "error response, code " + std::to_string(error_code);
    return reply;
}

// Dispatches on the first byte. A handle state request has a variable length: DecodeHandleState
// returns 0 until it is complete, and the server then waits for more input.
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
    } else if (code == Messages::HandleState.request_code) {
        Encoding::HandleStateRequest request;
        step.consumed = Encoding::DecodeHandleState(input, length, request);
        if (step.consumed == 0) return step;
        // 0 addresses whichever handle is there.
        if (request.device_id != 0 && request.device_id != kDeviceId) {
            step.meaning = "handle state for device " + Hex(request.device_id, "0x%04X") + " (not this one)";
            step.reply = ErrorResponse(kWrongDevice);
        } else {
            // An accepted handle state request replaces the user data and gets no reply.
            user_data_.assign(request.user_data, request.user_data + request.data_length);
            step.meaning = "handle state with " + std::to_string(request.data_length) + " bytes of user data";
        }
    } else {
        // An unknown byte gets an error response and is dropped alone, so the next byte is read as
        // a new request.
        step.consumed = 1;
        step.meaning = "unknown request";
        step.reply = ErrorResponse(kUnknownRequest);
    }
    return step;
}

Step SimulatedHandle::Abandon(const std::uint8_t*, std::size_t length) {
    Step step;
    // Unlike the arm, the handle answers an abandoned request with an incomplete-request error
    // after dropping all the waiting bytes.
    step.consumed = length;
    step.meaning = "incomplete request";
    step.reply = ErrorResponse(kIncompleteRequest);
    return step;
}

}  // namespace Simulator
}  // namespace Trevu
