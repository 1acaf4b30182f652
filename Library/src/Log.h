// The one place that formats the library's stderr lines.
#pragma once

namespace Trevu {
namespace HardwareAPI {

// Writes "[err] <file>:<line>> <message>: [<errno>] <strerror>\n" to stderr as
// one fprintf and flushes it. errno is taken as the caller left it.
void LogError(const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace HardwareAPI
}  // namespace Trevu
