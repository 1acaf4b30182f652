// Fault injection: how the simulated device misbehaves on its replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Trevu {
namespace Simulator {

enum class FaultKind {
    None,
    Silence,    // the reply is never sent
    WrongCode,  // the reply's (first) header code becomes kWrongCode
    Short,      // only the header and half of the payload are sent
    Delay,      // the reply is sent delay_ms late (later replies queue behind it)
    Garbage,    // a few noise bytes precede the reply
};

struct FaultPlan {
    FaultKind kind = FaultKind::None;
    unsigned delay_ms = 0;
    // The fault hits replies number every, 2 * every, ... (1: all of them).
    unsigned every = 1;
};

// A code that neither simulated device ever sends.
constexpr std::uint8_t kWrongCode = 0xEE;

// A reply as the device model builds it.
struct Reply {
    std::vector<std::uint8_t> bytes;
    std::string meaning;
    // Header code bytes before the payload (2 for the arm's extended queries).
    std::size_t header_length = 1;
};

// What goes on the wire, and when.
struct Transmission {
    std::vector<std::uint8_t> bytes;
    std::string meaning;
    unsigned delay_ms = 0;
};

class FaultInjector {
public:
    explicit FaultInjector(const FaultPlan& plan) : plan_(plan) {}

    // The reply as it is to be sent; nothing when the fault withholds it.
    std::optional<Transmission> Apply(Reply reply);

    static const char* Name(FaultKind kind);

private:
    std::vector<std::uint8_t> Noise();

    FaultPlan plan_;
    unsigned long replies_ = 0;
    std::uint32_t noise_state_ = 0x2545F491u;
};

}  // namespace Simulator
}  // namespace Trevu
