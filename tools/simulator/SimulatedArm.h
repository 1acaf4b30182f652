// The simulated arm: the arm's complete message table over ArmPhysics.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "ArmPhysics.h"
#include "SimulatedDevice.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"

namespace Trevu {
namespace Simulator {

class SimulatedArm : public SimulatedDevice {
public:
    // Identity: model 4 (an arm), and the fixed answers of the extended queries.
    static constexpr std::uint16_t kDeviceId = 0x0301;
    static constexpr std::uint8_t kModelNumber = HardwareAPI::Devices::Morvex3::kModelNumber;
    static constexpr std::uint8_t kHardwareVersion = 2;
    static constexpr std::uint8_t kFirmwareVersion = 7;
    static const std::uint8_t kIdentifier[16];  // unless another is given
    static const std::uint8_t kFirmwareVersionBytes[16];

    SimulatedArm();
    explicit SimulatedArm(const std::array<std::uint8_t, 16>& identifier);

    Step Process(const std::uint8_t* input, std::size_t length) override;
    Step Abandon(const std::uint8_t* input, std::size_t length) override;
    // push FX FY FZ, move X Y Z, time.
    std::string Control(const std::string& line) override;

    // Answers the state requests of end_effector_force with these states, one
    // a request in order, the last one held once they are used up; the
    // physics still follows the commands for every other reply.
    void Replay(std::vector<HardwareAPI::Devices::Morvex3::State> states) { replay_ = std::move(states); }

private:
    std::array<std::uint8_t, 16> identifier_;
    ArmPhysics physics_;
    double applied_seconds_ = 0.0;  // when the last command took effect (CLOCK_MONOTONIC, s)
    std::vector<HardwareAPI::Devices::Morvex3::State> replay_;
    std::size_t replayed_ = 0;
};

}  // namespace Simulator
}  // namespace Trevu
