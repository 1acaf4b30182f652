// The interface between the main loop and a simulated device's protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Faults.h"

namespace Trevu {
namespace Simulator {

// What the device made of the bytes at the front of its input.
struct Step {
    // Request bytes used up; 0 while the request at the front is incomplete.
    std::size_t consumed = 0;
    std::string meaning;
    std::optional<Reply> reply;
};

class SimulatedDevice {
public:
    virtual ~SimulatedDevice() = default;

    // Looks at the waiting input (length > 0) and acts on the first request.
    virtual Step Process(const std::uint8_t* input, std::size_t length) = 0;

    // The host stopped in the middle of a request (its remaining bytes did
    // not come): the device gives up on all of the waiting input.
    virtual Step Abandon(const std::uint8_t* input, std::size_t length) = 0;

    // One line of --control (without its newline): what to answer on
    // standard output, "ok" or "error: ...".
    virtual std::string Control(const std::string& line) {
        return "error: this device takes no commands ('" + line + "')";
    }
};

}  // namespace Simulator
}  // namespace Trevu
