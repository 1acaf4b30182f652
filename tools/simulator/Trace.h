// The --trace output: every message in hex with its meaning, on stderr.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Trevu {
namespace Simulator {

class Tracer {
public:
    explicit Tracer(bool enabled);

    bool enabled() const { return enabled_; }
    // A request from the host, as the device understood it.
    void Received(const std::uint8_t* bytes, std::size_t length, const std::string& meaning) const;
    // A reply as it went on the wire.
    void Sent(const std::uint8_t* bytes, std::size_t length, const std::string& meaning) const;
    // Anything else worth a line (a withheld reply, a dropped partial request).
    void Note(const std::string& text) const;

private:
    void Line(const char* direction, const std::uint8_t* bytes, std::size_t length,
              const std::string& meaning) const;

    bool enabled_;
    std::chrono::steady_clock::time_point start_;
};

// "1.000, -2.500, 3.000": floats for the meaning texts.
std::string FormatFloats(const float* values, std::size_t count);

}  // namespace Simulator
}  // namespace Trevu
