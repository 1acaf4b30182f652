// The arm's control replies as the benchmark's devices send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Bench {

constexpr std::size_t kRequestSize = 13;  // code and three floats
constexpr std::size_t kReplySize = 25;    // code and six floats

// Code, then six little-endian floats.
inline void FillReply(std::uint8_t* reply, std::uint8_t code, const float (&values)[6]) {
    reply[0] = code;
    for (int i = 0; i < 6; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        for (int b = 0; b < 4; ++b) reply[1 + 4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
}

// The state reply 0x2B (position, velocity) to 0x2A and 0x2C.
inline void FillStateReply(std::uint8_t* reply) { FillReply(reply, 0x2B, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}); }

// The joint-state reply 0x1B to 0x1A and 0x1C: a plausible pose in degrees,
// so that the host kinematics take their ordinary path.
inline void FillJointReply(std::uint8_t* reply) {
    FillReply(reply, 0x1B, {10.0f, 20.0f, 30.0f, 0.0f, 0.0f, 0.0f});
}

}  // namespace Bench
