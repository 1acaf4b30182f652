// MyHandle: the handle that discovery's probe uses to learn whether a handle
// answered its wakeup with an info or a status message.
#pragma once

#include "Trevu/HardwareAPI/Devices/Handle.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {

class MyHandle : public Handle {
public:
    using Handle::Handle;

    void OnReceiveHandleInfo(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) override {
        answered = true;
    }
    void OnReceiveHandleStatusMessage(std::uint16_t, const float*, std::uint8_t, std::uint8_t, std::uint8_t,
                                      const std::uint8_t*) override {
        answered = true;
    }

    bool answered = false;
};

}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
