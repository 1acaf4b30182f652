// Unstuffing of the handle's byte-stuffed status report.
#include "Trevu/HardwareAPI/Slip.h"

namespace Trevu {
namespace HardwareAPI {
namespace Slip {

std::size_t Unstuff(const std::uint8_t* source, std::size_t examined, std::size_t source_length,
                    std::uint8_t* destination) {
    std::size_t decoded = 0;
    std::size_t i = 0;
    while (i < examined) {
        const std::uint8_t byte = source[i];
        if (byte == ESC) {
            const bool has_next = i + 1 < source_length;
            const std::uint8_t next = has_next ? source[i + 1] : 0;
            if (has_next && next == ESC_END) {
                destination[decoded++] = END;
                i += 2;
            } else if (has_next && next == ESC_ESC) {
                destination[decoded++] = ESC;
                i += 2;
            } else {
                i += 1;
            }
        } else if (byte == END) {
            i += 1;
        } else {
            destination[decoded++] = byte;
            i += 1;
        }
    }
    return decoded;
}

}  // namespace Slip
}  // namespace HardwareAPI
}  // namespace Trevu
