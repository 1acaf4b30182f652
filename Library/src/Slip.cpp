// Unstuffing of the handle's byte-stuffed status report.
#include "Trevu/HardwareAPI/Slip.h"

namespace Trevu {
namespace HardwareAPI {
namespace Slip {

void Decoder::Put(std::uint8_t byte) {
    destination_[decoded_++] = byte;
    if (decoded_ == size_) state_ = State::Complete;
}

Decoder::State Decoder::Feed(std::uint8_t byte) {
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
        state_ = State::Invalid;
    } else {
        Put(byte);
    }
    return state_;
}

}  // namespace Slip
}  // namespace HardwareAPI
}  // namespace Trevu
