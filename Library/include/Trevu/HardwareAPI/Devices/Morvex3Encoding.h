// The arm's side of its messages: the replies it sends and the requests it
// reads, built from the same message table the host uses, so that simulated
// devices, benchmarks and fuzz seeds speak exactly what Morvex3 decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Morvex3.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {
namespace Morvex3Encoding {

// Header codes at the front of the message's reply: 2 for the extended
// queries (reply code, then the echoed sub-code), else 1.
constexpr std::size_t ReplyHeaderLength(const Message& message) { return message.sub_code != 0 ? 2 : 1; }
// The whole reply: header code(s) and payload.
constexpr std::size_t ReplyLength(const Message& message) {
    return ReplyHeaderLength(message) + message.reply_size;
}

// The message's reply with its header code(s) and a zeroed payload.
std::vector<std::uint8_t> EmptyReply(const Message& message);
// The wakeup reply: 0x0B and the identity record.
std::vector<std::uint8_t> WakeupReply(const DeviceInfo& info);
// The reply to an extended query (DeviceId, FirmwareVersion): the value's
// length, 16, then its 16 bytes.
std::vector<std::uint8_t> ExtendedReply(const Message& message, const std::uint8_t* value);
// A state reply (to the four float requests): two vectors of three floats.
std::vector<std::uint8_t> StateReply(const Message& message, const Morvex3::State& state);
// A reply of floats (MotorCurrents, DeviceOrientation, Temperature); the
// payload holds reply_size / 4 floats, and those not given are zero.
std::vector<std::uint8_t> FloatsReply(const Message& message, const float* values, std::size_t count);
std::vector<std::uint8_t> PowerStatusReply(bool on);

// The message whose request starts `input` (length > 0); null for a code the
// arm does not know, or for an extended query with an unknown second byte.
// need_more: the second byte of an extended query has not arrived yet.
const Message* FindRequest(const std::uint8_t* input, std::size_t length, bool& need_more);
// A float request (EndEffectorForce, ... JointAngles): its code and three
// floats, request_length bytes, as Morvex3::EncodeFloatsInto writes it.
void EncodeFloatRequest(const Message& message, const Morvex3::Vector3& values, std::uint8_t* request);
Morvex3::Vector3 DecodeFloatRequest(const std::uint8_t* request);

}  // namespace Morvex3Encoding
}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
