// The simulated handle: info, status messages, error responses and the
// byte-stuffed status report.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimulatedDevice.h"

namespace Trevu {
namespace Simulator {

class SimulatedHandle : public SimulatedDevice {
public:
    // The handle's info carries device_id in payload bytes 2 and 3, so the
    // id's high byte is the model number: 0x0542 is model 5, and the status
    // report's one-byte id is 0x42.
    static constexpr std::uint16_t kDeviceId = 0x0542;
    static constexpr std::uint8_t kModelNumber = kDeviceId >> 8;
    static constexpr std::uint8_t kHardwareVersion = 1;
    static constexpr std::uint8_t kFirmwareVersion = 3;
    static constexpr std::uint8_t kToolDataRemaining = 12;

    // error_code values of the error response.
    static constexpr std::uint8_t kUnknownRequest = 0x01;
    static constexpr std::uint8_t kIncompleteRequest = 0x02;
    static constexpr std::uint8_t kWrongDevice = 0x03;

    // status_report: answer status requests with the framed status report
    // rather than the status message.
    explicit SimulatedHandle(bool status_report);

    Step Process(const std::uint8_t* input, std::size_t length) override;
    Step Abandon(const std::uint8_t* input, std::size_t length) override;
    // buttons N, quaternion W X Y Z, hall N, battery VOLTS, auto.
    std::string Control(const std::string& line) override;

private:
    struct Sensors {
        float quaternion[4];  // w, x, y, z
        std::uint8_t hall_effect_sensor_level;
        std::uint8_t buttons;
        float battery_volts;
    };

    Sensors Sample() const;
    Reply Info() const;
    Reply StatusMessage() const;
    Reply StatusReport();
    Reply ErrorResponse(std::uint8_t error_code) const;

    bool status_report_;
    std::uint8_t report_counter_ = 0;
    std::vector<std::uint8_t> user_data_;
    std::chrono::steady_clock::time_point start_;
    // Set by --control commands; the built-in motion where not set.
    std::optional<std::array<float, 4>> set_quaternion_;
    std::optional<std::uint8_t> set_buttons_;
    std::optional<std::uint8_t> set_hall_;
    std::optional<float> set_battery_;
    double applied_seconds_ = 0.0;  // when the last command took effect (CLOCK_MONOTONIC, s)
};

}  // namespace Simulator
}  // namespace Trevu
