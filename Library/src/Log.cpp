#include "Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Trevu {
namespace HardwareAPI {

void LogError(const char* file, unsigned line, const char* format, ...) {
    const int error = errno;  // before anything below can change it
    char message[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "[err] %s:%u> %s: [%d] %s\n", file, line, message, error,
                 std::strerror(error));
    std::fflush(stderr);
}

}  // namespace HardwareAPI
}  // namespace Trevu
