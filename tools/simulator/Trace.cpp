// Trace lines: "[   1.234567] host> 2A 00 00 80 3F ...  end-effector force (...)".
#include "Trace.h"

#include <cstdio>

namespace Trevu {
namespace Simulator {

// start_ is fixed here, so every trace line's timestamp counts seconds since this tracer was
// built.
Tracer::Tracer(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

void Tracer::Received(const std::uint8_t* bytes, std::size_t length, const std::string& meaning) const {
    Line("host>", bytes, length, meaning);
}

void Tracer::Sent(const std::uint8_t* bytes, std::size_t length, const std::string& meaning) const {
    Line("<sim ", bytes, length, meaning);
}

// With no bytes, the hex field stays empty and Line drops the two-space gap, so the note follows
// the direction column directly.
void Tracer::Note(const std::string& text) const { Line("     ", nullptr, 0, text); }

void Tracer::Line(const char* direction, const std::uint8_t* bytes, std::size_t length,
                  const std::string& meaning) const {
    // A disabled tracer returns before any clock read or formatting.
    if (!enabled_) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string hex;
    hex.reserve(length * 3);
    // Room for " %02X" (three characters) plus the terminator; bytes 0x2A, 0x00 become "2A 00".
    char digits[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        hex += digits;
    }
    // One fprintf per line, so lines stay whole when stderr is shared.
    std::fprintf(stderr, "[%11.6f] %s %s%s%s\n", seconds, direction, hex.c_str(), length > 0 ? "  " : "",
                 meaning.c_str());
    std::fflush(stderr);
}

std::string FormatFloats(const float* values, std::size_t count) {
    std::string text;
    char number[32];
    for (std::size_t i = 0; i < count; ++i) {
        // %.4g keeps at most four significant digits, so {1.0f, -2.5f} yields "1, -2.5"; a count
        // of zero returns an empty string.
        std::snprintf(number, sizeof number, i == 0 ? "%.4g" : ", %.4g", double{values[i]});
        text += number;
    }
    return text;
}

}  // namespace Simulator
}  // namespace Trevu
