// SerialStream: opening, closing, FIONREAD and logged writes over a serialib.
#include "Trevu/HardwareAPI/IO/SerialStream.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <exception>

#include "Log.h"

namespace Trevu {
namespace HardwareAPI {
namespace IO {

namespace {
constexpr const char* kFileTag = "Library/src/SerialStream";
constexpr unsigned kLineWrite = 53;
}  // namespace

SerialStream::SerialStream() : std::iostream(nullptr) {}

SerialStream::SerialStream(const char* path, bool open_on_construct)
    : std::iostream(nullptr),
      path_copy(path != nullptr ? path : ""),
      has_path(path != nullptr),
      port_path(has_path ? path_copy.c_str() : nullptr),
      open_on_construct(open_on_construct) {
    if (open_on_construct) Open();
}

SerialStream::~SerialStream() {
    Close();
    buffer.reset();
}

std::int8_t SerialStream::Open() {
    try {
        buffer.reset(new serialib());
        rdbuf(buffer.get());  // also resets the error state to good
        const std::int8_t result = buffer->OpenPort(port_path);
        buffer->SetDtr();
        // Nothing will pass a port that did not open: say so at once.
        if (result != 1) setstate(std::ios::badbit);
        return result;
    } catch (...) {
        return -1;
    }
}

void SerialStream::Close() {
    if (buffer) buffer->ClosePort();
}

std::int32_t SerialStream::Available() {
    if (!buffer || buffer->fd < 0) return 0;
    int waiting = 0;
    if (::ioctl(buffer->fd, FIONREAD, &waiting) == -1) {
        // The device is gone (unplugged, hung up): no byte will come.
        if (errno == EIO || errno == ENXIO || errno == ENODEV) setstate(std::ios::badbit);
        return 0;
    }
    return waiting;
}

void SerialStream::WriteBytes(const void* data, std::size_t length) {
    write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    if (good() || eof()) return;
    LogPortError(Port(), kFileTag, kLineWrite, "unable to write '%zu' bytes to stream", length);
}

}  // namespace IO
}  // namespace HardwareAPI
}  // namespace Trevu
