// serialib: port set-up, timed polling reads and the stream-buffer overrides.
#include "Trevu/HardwareAPI/IO/serialib.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Trevu {
namespace HardwareAPI {
namespace IO {

namespace {

// Whole milliseconds between two gettimeofday readings.
long ElapsedMs(const timeval& start, const timeval& now) {
    long seconds = now.tv_sec - start.tv_sec;
    long microseconds = now.tv_usec - start.tv_usec;
    if (microseconds < 0) {
        --seconds;
        microseconds += 1000000;
    }
    return seconds * 1000 + microseconds / 1000;
}

}  // namespace

serialib::~serialib() { ClosePort(); }

void serialib::ClosePort() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::int8_t serialib::OpenPort(const char* path) {
    // No path is a port that cannot be opened (open() must not see null).
    if (path == nullptr) return -2;
    fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return -2;
    // A servo loop (PortClaim) holds a write lock on the port it drives: such
    // a port cannot be opened, before its settings are touched. The shared
    // lock taken to find out is let go of at once; a plain stream holds none.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            ::close(fd);
            fd = -1;
            return -2;
        }
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);

    termios options;
    ::tcgetattr(fd, &options);
    // Nothing of the previous settings survives: raw 8N1, no flow control,
    // no output or local processing, reads return at once (VMIN = VTIME = 0).
    std::memset(&options, 0, sizeof options);
    ::cfsetispeed(&options, B115200);
    ::cfsetospeed(&options, B115200);
    options.c_cflag |= CLOCAL | CREAD | CS8;
    options.c_iflag |= IGNPAR | IGNBRK;
    options.c_cc[VTIME] = 0;
    options.c_cc[VMIN] = 0;
    ::tcsetattr(fd, TCSANOW, &options);
    return 1;
}

void serialib::SetDtr() {
    int bits = 0;
    ::ioctl(fd, TIOCMGET, &bits);
    bits |= TIOCM_DTR;
    ::ioctl(fd, TIOCMSET, &bits);
}

std::int32_t serialib::ReadTimed(void* buffer, std::uint32_t length) {
    timeval start;
    ::gettimeofday(&start, nullptr);
    std::uint32_t got = 0;
    auto* bytes = static_cast<char*>(buffer);
    for (;;) {
        timeval now;
        ::gettimeofday(&now, nullptr);
        const long elapsed = ElapsedMs(start, now);
        // A clock set back gives a negative time: count it as expired.
        if (elapsed >= kReadLimitMs || elapsed < 0) return static_cast<std::int32_t>(got);
        const ssize_t count = ::read(fd, bytes + got, length - got);
        if (count == -1) return -2;
        if (count > 0) {
            got += static_cast<std::uint32_t>(count);
            if (got >= length) return static_cast<std::int32_t>(got);
        }
        ::usleep(kPollSleepUs);
    }
}

std::streambuf* serialib::setbuf(char_type*, std::streamsize) { return this; }

std::streamsize serialib::showmanyc() {
    if (fd == -1) return 0;
    if (has_held_char) return 1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    std::streamsize result = 0;
    if (ReadTimed(&held_char, 1) == 1) {
        has_held_char = true;
        result = 1;
    }
    if (::fcntl(fd, F_SETFL, flags) == -1) return -1;
    return result;
}

std::streamsize serialib::xsgetn(char_type* destination, std::streamsize count) {
    if (count <= 0 || fd == -1) return 0;
    if (has_held_char) {
        destination[0] = held_char;
        has_held_char = false;
        if (count == 1) return 1;
        const std::int32_t got = ReadTimed(destination + 1, static_cast<std::uint32_t>(count - 1));
        return 1 + (got > 0 ? got : 0);
    }
    const std::int32_t got = ReadTimed(destination, static_cast<std::uint32_t>(count));
    return got > 0 ? got : 0;
}

serialib::int_type serialib::underflow() {
    if (fd == -1) return traits_type::eof();
    if (has_held_char) return traits_type::to_int_type(held_char);
    char character;
    if (ReadTimed(&character, 1) != 1) return traits_type::eof();
    held_char = character;
    has_held_char = true;
    return traits_type::to_int_type(character);
}

serialib::int_type serialib::uflow() {
    const int_type character = underflow();
    has_held_char = false;
    return character;
}

serialib::int_type serialib::pbackfail(int_type character) {
    if (traits_type::eq_int_type(character, traits_type::eof()) || has_held_char) {
        return traits_type::eof();
    }
    held_char = traits_type::to_char_type(character);
    has_held_char = true;
    return character;
}

std::streamsize serialib::xsputn(const char_type* source, std::streamsize count) {
    if (count <= 0 || fd == -1) return 0;
    const ssize_t written = ::write(fd, source, static_cast<std::size_t>(count));
    if (written == count) return count;
    return written > 0 ? written : 0;
}

serialib::int_type serialib::overflow(int_type character) {
    if (traits_type::eq_int_type(character, traits_type::eof()) || fd == -1) {
        return traits_type::eof();
    }
    const char byte = traits_type::to_char_type(character);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    return character;
}

}  // namespace IO
}  // namespace HardwareAPI
}  // namespace Trevu
