// The arm's control exchanges as the benchmark's devices and clients speak
// them, built with the library's encoders of the arm's messages.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Morvex3Encoding.h"

namespace Bench {

namespace Messages = Trevu::HardwareAPI::Devices::Morvex3Messages;
namespace Encoding = Trevu::HardwareAPI::Devices::Morvex3Encoding;
using Trevu::HardwareAPI::Devices::Message;
using Trevu::HardwareAPI::Devices::Morvex3;

// Every control request and its reply have these lengths.
constexpr std::size_t kRequestSize = Messages::EndEffectorForce.request_length;
constexpr std::size_t kReplySize = Encoding::ReplyLength(Messages::EndEffectorForce);

// The control message whose request starts with `code`; null for any other.
inline const Message* ControlMessage(std::uint8_t code) {
    for (const Message* message : {&Messages::EndEffectorForce, &Messages::EndEffectorPosition,
                                   &Messages::JointTorques, &Messages::JointAngles}) {
        if (message->request_code == code) return message;
    }
    return nullptr;
}

inline void FillReply(std::uint8_t* reply, const Message& message, const Morvex3::State& state) {
    const std::vector<std::uint8_t> bytes = Encoding::StateReply(message, state);
    std::copy(bytes.begin(), bytes.end(), reply);
}

// The state reply (position, velocity) to the end-effector requests.
inline void FillStateReply(std::uint8_t* reply) {
    FillReply(reply, Messages::EndEffectorForce, {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}});
}

// The joint-state reply to the joint requests: a plausible pose in degrees,
// so that the host kinematics take their ordinary path.
inline void FillJointReply(std::uint8_t* reply) {
    FillReply(reply, Messages::JointTorques, {{10.0f, 20.0f, 30.0f}, {0.0f, 0.0f, 0.0f}});
}

// The end-effector force request for (0, 0, 0).
inline std::array<std::uint8_t, kRequestSize> ZeroForceRequest() {
    std::array<std::uint8_t, kRequestSize> request{};
    Encoding::EncodeFloatRequest(Messages::EndEffectorForce, {0.0f, 0.0f, 0.0f}, request.data());
    return request;
}

inline bool IsStateReply(const std::uint8_t* reply) {
    return reply[0] == Messages::EndEffectorForce.reply_code;
}

}  // namespace Bench
