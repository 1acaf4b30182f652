// The stderr lines and the optional log handler that receives them as records.
#include "Log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Trevu/HardwareAPI/Logging.h"

namespace Trevu {
namespace HardwareAPI {

namespace {

// A handler plus the flag saying whether stderr still gets each line. The flag starts true, so
// lines go to stderr until a handler takes them alone.
std::atomic<LogHandler> installed_handler{nullptr};
std::atomic<bool> keep_stderr_copy{true};

// The message is cut at 255 characters and the whole line at 511; vsnprintf and snprintf truncate
// rather than overflow.
void Emit(int error, const char* port, const char* file, unsigned line, const char* format,
          va_list arguments) {
    char message[256];
    std::vsnprintf(message, sizeof message, format, arguments);
    const char* error_text = std::strerror(error);
    // The whole line; room for the longest message, tag and errno text.
    char text[512];
    std::snprintf(text, sizeof text, "[err] %s:%u> %s: [%d] %s", file, line, message, error, error_text);
    const LogHandler handler = installed_handler.load();
    // Stderr gets the line when no handler is installed, or when one was installed with
    // keep_stderr.
    if (handler == nullptr || keep_stderr_copy.load()) {
        std::fprintf(stderr, "%s\n", text);
        std::fflush(stderr);
    }
    if (handler != nullptr) handler(LogRecord{message, file, line, port, error, error_text, text});
}

}  // namespace

// With no handler the flag is forced true, so clearing the handler always restores stderr output.
// The flag is stored before the handler, so a concurrent Emit sees either the old pair or the new
// flag with the old handler.
void SetLogHandler(LogHandler handler, bool keep_stderr) {
    keep_stderr_copy.store(handler == nullptr || keep_stderr);
    installed_handler.store(handler);
}

void LogError(const char* file, unsigned line, const char* format, ...) {
    // Every step after this (va_start, formatting, strerror) may change errno, so it is read
    // first.
    const int error = errno;  // before anything below can change it
    va_list arguments;
    va_start(arguments, format);
    Emit(error, nullptr, file, line, format, arguments);
    va_end(arguments);
}

void LogPortError(const char* port, const char* file, unsigned line, const char* format, ...) {
    const int error = errno;
    va_list arguments;
    va_start(arguments, format);
    Emit(error, port, file, line, format, arguments);
    va_end(arguments);
}

void LogProbeException(const char* port, LogStream stream, const char* what) {
    char text[512];
    // `what` is passed as an argument and not used as the format, so any % in it is printed as it
    // is.
    std::snprintf(text, sizeof text, stream == LogStream::kStdout ? "exception: %s" : "%s", what);
    const LogHandler handler = installed_handler.load();
    if (handler == nullptr || keep_stderr_copy.load()) {
        std::FILE* const out = stream == LogStream::kStdout ? stdout : stderr;
        std::fprintf(out, "%s\n", text);
        std::fflush(out);
    }
    if (handler != nullptr) handler(LogRecord{what, "Library/src/Discovery", 0, port, 0, "", text});
}

}  // namespace HardwareAPI
}  // namespace Trevu
