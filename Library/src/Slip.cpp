// Stuffing and unstuffing of the handle's status report.
#include "Trevu/HardwareAPI/Slip.h"

namespace Trevu {
namespace HardwareAPI {
namespace Slip {

std::vector<std::uint8_t> Encode(const std::uint8_t* payload, std::size_t size) {
    std::vector<std::uint8_t> frame;
    // Worst case every byte is escaped into two, plus the closing END: a one-byte payload of END
    // becomes ESC, ESC_END, END, three bytes.
    frame.reserve(2 * size + 1);
    for (std::size_t i = 0; i < size; ++i) {
        if (payload[i] == END) {
            frame.push_back(ESC);
            frame.push_back(ESC_END);
        } else if (payload[i] == ESC) {
            frame.push_back(ESC);
            frame.push_back(ESC_ESC);
        } else {
            frame.push_back(payload[i]);
        }
    }
    frame.push_back(END);
    return frame;
}

// Completion comes from the count alone: once size_ bytes are in, the state is Complete without
// waiting for the frame's END.
void Decoder::Put(std::uint8_t byte) {
    destination_[decoded_++] = byte;
    if (decoded_ == size_) state_ = State::Complete;
}

Decoder::State Decoder::Feed(std::uint8_t byte) {
    // Complete and Invalid are final: later bytes are ignored and the same state is returned.
    if (state_ != State::NeedMore) return state_;
    if (escaped_) {
        escaped_ = false;
        if (byte == ESC_END) {
            Put(END);
        } else if (byte == ESC_ESC) {
            Put(ESC);
        } else {
            state_ = State::Invalid;
        }
    } else if (byte == ESC) {
        escaped_ = true;
    } else if (byte == END) {
        // An END before size_ bytes are decoded marks a frame that is too short.
        state_ = State::Invalid;
    } else {
        Put(byte);
    }
    return state_;
}

}  // namespace Slip
}  // namespace HardwareAPI
}  // namespace Trevu
