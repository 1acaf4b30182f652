// The one place that formats the library's stderr lines.
#pragma once

namespace Trevu {
namespace HardwareAPI {

// Writes "[err] <file>:<line>> <message>: [<errno>] <strerror>\n" to stderr as
// one fprintf and flushes it, or hands it to the installed log handler
// (Trevu/HardwareAPI/Logging.h). errno is taken as the caller left it.
void LogError(const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// As LogError, for a failure on the stream of the given port (null: none).
void LogPortError(const char* port, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace HardwareAPI
}  // namespace Trevu
