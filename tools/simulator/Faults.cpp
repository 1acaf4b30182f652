// Fault injection on the simulated device's replies.
#include "Faults.h"

#include <algorithm>

namespace Trevu {
namespace Simulator {

namespace {

// Noise never holds a byte that a host could take for the start of a reply
// (or 0, which the library cannot tell from a failed read, or a framing byte
// of the status report), so "garbage" tests how a program skips noise rather
// than how it survives a forged reply.
bool CouldStartReply(std::uint8_t byte) {
    static const std::uint8_t kReplyLike[] = {0x00, 0x0B, 0x0C, 0x0D, 0x1B, 0x2B, 0xAA, 0xAB,
                                              0xAC, 0xC0, 0xD0, 0xDA, 0xDB, 0xDF, kWrongCode};
    return std::find(std::begin(kReplyLike), std::end(kReplyLike), byte) != std::end(kReplyLike);
}

}  // namespace

const char* FaultInjector::Name(FaultKind kind) {
    switch (kind) {
        case FaultKind::None: return "none";
        case FaultKind::Silence: return "silence";
        case FaultKind::WrongCode: return "wrong-code";
        case FaultKind::Short: return "short";
        case FaultKind::Delay: return "delay";
        case FaultKind::Garbage: return "garbage";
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
