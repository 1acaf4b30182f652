// Unstuffing of the handle's byte-stuffed status report (SLIP byte values).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Trevu {
namespace HardwareAPI {
namespace Slip {

constexpr std::uint8_t END = 0xC0;
constexpr std::uint8_t ESC = 0xDB;
constexpr std::uint8_t ESC_END = 0xDC;
constexpr std::uint8_t ESC_ESC = 0xDD;

// Decodes the bytes that start at source[0 .. examined): END bytes are
// dropped, ESC ESC_END and ESC ESC_ESC give END and ESC, and an ESC followed
// by anything else is dropped while that next byte is examined on its own.
// The byte after the examined range (source[examined], when examined <
// source_length) is only looked at as the second byte of an escape pair.
// destination must have room for `examined` bytes. Returns the decoded count.
std::size_t Unstuff(const std::uint8_t* source, std::size_t examined, std::size_t source_length,
                    std::uint8_t* destination);

}  // namespace Slip
}  // namespace HardwareAPI
}  // namespace Trevu
