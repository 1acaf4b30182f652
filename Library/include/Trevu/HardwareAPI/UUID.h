// UUID: the 16-byte identifier a device reports about itself, in wire order.
#pragma once

#include <array>
#include <cstdint>

namespace Trevu {
namespace HardwareAPI {

struct UUID {
    // All zero by default; identifiers with content only come from devices.
    std::array<std::uint8_t, 16> data{};

    const std::uint8_t* bytes() const { return data.data(); }
};

static_assert(sizeof(UUID) == 16, "UUID is exactly its 16 bytes");

}  // namespace HardwareAPI
}  // namespace Trevu
