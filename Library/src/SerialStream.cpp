// SerialStream: opening, closing, FIONREAD and logged writes over a serialib.
#include "Trevu/HardwareAPI/IO/SerialStream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <exception>

#include "Log.h"
#include "MonotonicClock.h"

namespace Trevu {
namespace HardwareAPI {
namespace IO {

namespace {
constexpr const char* kFileTag = "Library/src/SerialStream";
constexpr unsigned kLineWrite = 53;

// One byte at 115200 baud, 8N1: ten bit times.
constexpr long kByteTimeNs = 10L * 1000000000L / 115200L;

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
        open_error = result != 1 ? (port_path == nullptr ? ENOENT : errno) : 0;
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
    // A byte peeked from the port waits in the stream buffer, no longer in the port.
    return buffer->HoldsChar() ? waiting + 1 : waiting;
}

SerialStream::WaitResult SerialStream::WaitReadable(std::size_t count, const timespec& deadline,
                                                    int wake_fd) {
    const std::int64_t deadline_ns = MonotonicClock::ToNs(deadline);
    const nfds_t watched = wake_fd >= 0 ? 2 : 1;
    for (;;) {
        if (!IsOpen()) return WaitResult::kClosed;
        const std::int32_t waiting = Available();
        if (waiting > 0 && static_cast<std::size_t>(waiting) >= count) return WaitResult::kReady;
        const std::int64_t left_ns = deadline_ns - MonotonicClock::NowNs();
        if (left_ns <= 0) return WaitResult::kTimedOut;
        // Nothing yet: sleep in the kernel until the first byte comes. Part
        // of it here: the port stays readable, so only look for a hang-up.
        pollfd fds[2] = {{buffer->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const timespec no_wait{0, 0};
        const timespec left = MonotonicClock::ToTimespec(left_ns);
        const int ready = ::ppoll(fds, watched, waiting <= 0 ? &left : &no_wait, nullptr);
        if (ready < 0 && errno != EINTR) return WaitResult::kClosed;
        if (ready > 0 && watched == 2 && (fds[1].revents & POLLIN) != 0) return WaitResult::kWoken;
        if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // Whatever came before the hang-up is all that will come.
            const std::int32_t last = Available();
            return last > 0 && static_cast<std::size_t>(last) >= count ? WaitResult::kReady
                                                                       : WaitResult::kClosed;
        }
        if (waiting > 0) {
            // The rest is on its way: sleep for the time it takes on the wire.
            const std::int64_t rest_ns =
                static_cast<std::int64_t>(count - static_cast<std::size_t>(waiting)) * kByteTimeNs;
            const timespec nap = MonotonicClock::ToTimespec(rest_ns < left_ns ? rest_ns : left_ns);
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
        }
    }
}

void SerialStream::RestoreOpenError() const {
    // Nothing was written to a port that never opened: its line tells why.
    if (open_error != 0 && !IsOpen()) errno = open_error;
}

std::size_t SerialStream::DiscardWaiting() {
    if (!IsOpen()) return 0;
    const std::int32_t waiting = Available();  // a held-back character included
    buffer->DropHeldChar();
    if (waiting <= 0) return 0;
    ::tcflush(buffer->fd, TCIFLUSH);
    return static_cast<std::size_t>(waiting);
}

void SerialStream::WriteBytes(const void* data, std::size_t length) {
    write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    if (good() || eof()) return;
    RestoreOpenError();
    LogPortError(Port(), kFileTag, kLineWrite, "unable to write '%zu' bytes to stream", length);
}

bool SerialStream::WriteWhole(const void* data, std::size_t length) {
    if (good() && IsOpen() && ::write(buffer->fd, data, length) == static_cast<ssize_t>(length)) return true;
    // As write(): a failed stream takes nothing more, a short write breaks it.
    setstate(good() ? std::ios::badbit : std::ios::failbit);
    RestoreOpenError();
    if (!eof()) LogPortError(Port(), kFileTag, kLineWrite, "unable to write '%zu' bytes to stream", length);
    return false;
}

bool SerialStream::ReadWaiting(void* data, std::size_t length) {
    if (!good() || !IsOpen() || buffer->HoldsChar()) {
        read(static_cast<char*>(data), static_cast<std::streamsize>(length));
        return good();
    }
    if (::read(buffer->fd, data, length) == static_cast<ssize_t>(length)) return true;
    setstate(std::ios::eofbit | std::ios::failbit);  // as read() when bytes are missing
    return false;
}

}  // namespace IO
}  // namespace HardwareAPI
}  // namespace Trevu
