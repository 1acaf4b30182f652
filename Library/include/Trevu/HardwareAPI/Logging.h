// Where the library's "[err] ..." lines go.
//
// By default each line is written to stderr and flushed. A host program can
// install a handler that receives each line as a record; it then chooses
// whether the stderr copy is still written. Lines come from whichever thread
// failed, discovery's probe threads included: the handler must be safe to
// call from any thread and must not block on a lock the failing thread's
// caller may hold.
#pragma once

namespace Trevu {
namespace HardwareAPI {

struct LogRecord {
    const char* message;     // the message's own text, e.g. "timeout waiting for header code"
    const char* source;      // the source file tag, e.g. "Library/src/Device"
    unsigned line;           // the source line number of the message
    const char* port;        // the stream's path, or null when it has none
    int error;               // errno as the failing call left it
    const char* error_text;  // strerror(error)
    const char* text;        // the whole stderr line, without its newline
};

using LogHandler = void (*)(const LogRecord& record);

// handler null restores the default (stderr only); keep_stderr then is ignored.
void SetLogHandler(LogHandler handler, bool keep_stderr);

}  // namespace HardwareAPI
}  // namespace Trevu
