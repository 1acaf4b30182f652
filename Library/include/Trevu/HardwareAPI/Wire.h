// Little-endian field access for the wire formats of every device.
//
// Fields are assembled byte by byte, so the code neither depends on the
// host's byte order nor casts pointers into the transmit and receive buffers.
#pragma once

#include <cstdint>
#include <cstring>

namespace Trevu {
namespace HardwareAPI {
namespace Wire {

inline std::uint16_t ReadU16(const std::uint8_t* source) {
    return static_cast<std::uint16_t>(source[0] | (source[1] << 8));
}

inline void WriteU16(std::uint8_t* destination, std::uint16_t value) {
    destination[0] = static_cast<std::uint8_t>(value & 0xFF);
    destination[1] = static_cast<std::uint8_t>(value >> 8);
}

inline float ReadFloat(const std::uint8_t* source) {
    const std::uint32_t bits =
        static_cast<std::uint32_t>(source[0]) | (static_cast<std::uint32_t>(source[1]) << 8) |
        (static_cast<std::uint32_t>(source[2]) << 16) | (static_cast<std::uint32_t>(source[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void WriteFloat(std::uint8_t* destination, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    destination[0] = static_cast<std::uint8_t>(bits & 0xFF);
    destination[1] = static_cast<std::uint8_t>((bits >> 8) & 0xFF);
    destination[2] = static_cast<std::uint8_t>((bits >> 16) & 0xFF);
    destination[3] = static_cast<std::uint8_t>(bits >> 24);
}

inline void WriteU32(std::uint8_t* destination, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) destination[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

inline void WriteU64(std::uint8_t* destination, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) destination[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

inline void WriteDouble(std::uint8_t* destination, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    WriteU64(destination, bits);
}

}  // namespace Wire
}  // namespace HardwareAPI
}  // namespace Trevu
