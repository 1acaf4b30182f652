// The one place that formats the library's stderr lines.
#pragma once

namespace Trevu {
namespace HardwareAPI {

// Writes "[err] <file>:<line>> <message>: [<errno>] <strerror>\n" to stderr as
// one fprintf and flushes it, or hands it to the installed log handler
// (Trevu/HardwareAPI/Logging.h). errno is taken as the caller left it.
// The line numbers callers pass (53 for a write, 58 and 75 for a header code,
// 87 and 97 for a payload) look like source lines but are fixed text of the
// documented messages: they stay as they are whatever the sources look like.
void LogError(const char* file, unsigned line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// As LogError, for a failure on the stream of the given port (null: none).
void LogPortError(const char* port, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Where a discovery probe's caught exception goes when no log handler takes
// it alone: the arm probe's to standard output, the others' to standard error.
enum class LogStream { kStdout, kStderr };

// Reports an exception that discovery caught while probing `port`: the line
// "exception: <what>" (arm probe, standard output) or "<what>" (handle probe
// and the waiting caller, standard error), flushed, or handed to the
// installed log handler as a record of source "Library/src/Discovery".
void LogProbeException(const char* port, LogStream stream, const char* what);

}  // namespace HardwareAPI
}  // namespace Trevu
