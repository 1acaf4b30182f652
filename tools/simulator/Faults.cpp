// Fault injection on the simulated device's replies.
#include "Faults.h"

#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Slip.h"

namespace Trevu {
namespace Simulator {

namespace {

// Noise never holds a byte that a host could take for the start of a reply
// (or 0, which the library cannot tell from a failed read, or a framing byte
// of the status report), so "garbage" tests how a program skips noise rather
// than how it survives a forged reply.
bool CouldStartReply(std::uint8_t byte) {
    namespace Devices = HardwareAPI::Devices;
    namespace Slip = HardwareAPI::Slip;
    if (byte == 0 || byte == kWrongCode || byte == Slip::END || byte == Slip::ESC) return true;
    for (const Devices::Message* message : Devices::Morvex3Messages::kAll) {
        if (byte == message->reply_code) return true;
    }
    for (const Devices::ReplyFormat* reply : Devices::HandleMessages::kReplies) {
        if (byte == reply->code) return true;
    }
    return false;
}

}  // namespace

const char* FaultInjector::Name(FaultKind kind) {
    switch (kind) {
        case FaultKind::None:
            return "none";
        case FaultKind::Silence:
            return "silence";
        case FaultKind::WrongCode:
            return "wrong-code";
        case FaultKind::Short:
            return "short";
        case FaultKind::Delay:
            return "delay";
        case FaultKind::Garbage:
            return "garbage";
    }
    return "?";
}

std::vector<std::uint8_t> FaultInjector::Noise() {
    // xorshift32: deterministic, so a failing run can be repeated.
    auto next = [this] {
        noise_state_ ^= noise_state_ << 13;
        noise_state_ ^= noise_state_ >> 17;
        noise_state_ ^= noise_state_ << 5;
        return noise_state_;
    };
    const std::size_t count = 1 + next() % 8;
    std::vector<std::uint8_t> noise;
    while (noise.size() < count) {
        const auto byte = static_cast<std::uint8_t>(next() >> 24);
        if (!CouldStartReply(byte)) noise.push_back(byte);
    }
    return noise;
}

std::optional<Transmission> FaultInjector::Apply(Reply reply) {
    Transmission out{std::move(reply.bytes), std::move(reply.meaning), 0};
    ++replies_;
    if (plan_.kind == FaultKind::None || replies_ % plan_.every != 0) return out;

    const std::string tag = std::string(" [fault ") + Name(plan_.kind);
    switch (plan_.kind) {
        case FaultKind::None:
            break;
        case FaultKind::Silence:
            return std::nullopt;
        case FaultKind::WrongCode:
            out.bytes[0] = kWrongCode;
            out.meaning += tag + ": code replaced]";
            break;
        case FaultKind::Short: {
            const std::size_t payload = out.bytes.size() - reply.header_length;
            out.bytes.resize(reply.header_length + payload / 2);
            out.meaning += tag + ": payload cut to " + std::to_string(payload / 2) + " of " +
                           std::to_string(payload) + " bytes]";
            break;
        }
        case FaultKind::Delay:
            out.delay_ms = plan_.delay_ms;
            out.meaning += tag + " " + std::to_string(plan_.delay_ms) + " ms]";
            break;
        case FaultKind::Garbage: {
            const std::vector<std::uint8_t> noise = Noise();
            out.bytes.insert(out.bytes.begin(), noise.begin(), noise.end());
            out.meaning += tag + ": " + std::to_string(noise.size()) + " noise bytes first]";
            break;
        }
    }
    return out;
}

}  // namespace Simulator
}  // namespace Trevu
