// SLIP byte stuffing of the handle's status report: the byte values, the
// encoder a device uses and the decoder the host uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Trevu {
namespace HardwareAPI {
namespace Slip {

constexpr std::uint8_t END = 0xC0;
constexpr std::uint8_t ESC = 0xDB;
constexpr std::uint8_t ESC_END = 0xDC;
constexpr std::uint8_t ESC_ESC = 0xDD;

// Stuffs `size` bytes (END becomes ESC ESC_END, ESC becomes ESC ESC_ESC) and
// closes the frame with END.
std::vector<std::uint8_t> Encode(const std::uint8_t* payload, std::size_t size);

// Decodes a stuffed block of a known decoded size, one raw byte at a time:
// ESC ESC_END and ESC ESC_ESC give END and ESC, other bytes stand for
// themselves. An END inside the block, or an ESC followed by anything but
// ESC_END or ESC_ESC, makes the block invalid.
class Decoder {
public:
    enum class State { NeedMore, Complete, Invalid };

    // destination has room for `size` bytes.
    Decoder(std::uint8_t* destination, std::size_t size) : destination_(destination), size_(size) {}

    // Takes the next raw byte. Once the result is Complete or Invalid, further
    // bytes are not looked at.
    State Feed(std::uint8_t byte);

    State state() const { return state_; }
    std::size_t decoded() const { return decoded_; }

private:
    void Put(std::uint8_t byte);

    std::uint8_t* destination_;
    std::size_t size_;
    std::size_t decoded_ = 0;
    bool escaped_ = false;
    State state_ = State::NeedMore;
};

}  // namespace Slip
}  // namespace HardwareAPI
}  // namespace Trevu
