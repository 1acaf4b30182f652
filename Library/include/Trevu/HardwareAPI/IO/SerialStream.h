// SerialStream: the byte channel to one device, an iostream over a serialib.
//
// The stream's error state is never cleared once a buffer is attached: after a
// failed write or a short read every later transfer fails until a new stream
// is made. A port that cannot be opened, or that the system reports gone
// (an unplugged device), puts the stream in that failed state too, so that
// the framing layer gives up at once instead of waiting out its timeouts.
// Available and WriteBytes are virtual so that a test stream can stand in for
// a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "Trevu/HardwareAPI/IO/serialib.h"

namespace Trevu {
namespace HardwareAPI {
namespace IO {

class SerialStream : public std::iostream {
public:
    // path may be null (no path); it must stay valid until Open has run.
    explicit SerialStream(const char* path, bool open_on_construct = true);
    ~SerialStream() override;

    SerialStream(const SerialStream&) = delete;
    SerialStream& operator=(const SerialStream&) = delete;

    // 1 open and configured, -2 the device could not be opened, -1 an
    // exception was raised while opening. Called at most once per stream.
    std::int8_t Open();
    virtual void Close();
    // Received bytes waiting to be read; 0 when no port is open. Never waits.
    virtual std::int32_t Available();
    // One write of the whole block; a failure is logged to stderr.
    virtual void WriteBytes(const void* data, std::size_t length);

    bool IsOpen() const { return buffer && buffer->fd >= 0; }
    // The open port's descriptor, -1 when none: for what works on the port
    // itself rather than its bytes (PortClaim's lock and exclusive mode, the
    // zero force that SignalGuard writes on a signal).
    int Descriptor() const { return buffer ? buffer->fd : -1; }

    // The servo loop's transfers, past the iostream layers: a cycle then runs
    // less code, so less to fetch again on a CPU whose caches a busy
    // neighbour keeps taking. WriteWhole is one write of the whole block;
    // ReadWaiting reads `length` bytes that wait already (see Available).
    // Each leaves the stream as WriteBytes and read() would, failure and
    // stderr line included, and returns whether the stream is still good.
    // Virtual, as the other transfers, so that a test stream can play the
    // device of a loop.
    virtual bool WriteWhole(const void* data, std::size_t length);
    virtual bool ReadWaiting(void* data, std::size_t length);
    // Drops every received byte that waits to be read (the held-back
    // character included) and returns how many there were. Never waits.
    virtual std::size_t DiscardWaiting();
    // True once a transfer failed, the port could not be opened or is gone:
    // nothing more will pass this stream.
    bool Failed() const { return !good(); }
    // Puts the stream in its failed state for good, as a failed transfer
    // does: for a caller that knows the bytes in the port can no longer be
    // trusted.
    void MarkFailed() { setstate(std::ios::badbit); }
    // The path given at construction, or null.
    const char* Port() const { return has_path ? path_copy.c_str() : nullptr; }

    // Sleeps until at least `count` bytes wait to be read, the port is gone
    // (closed, hung up, unplugged), the CLOCK_MONOTONIC time `deadline`
    // passes or, when `wake_fd` is not -1, that descriptor turns readable
    // (kWoken; it is left as it is); never spins. For loops that must leave
    // the CPU to whoever delivers the bytes; the device methods keep their
    // own polling reads.
    enum class WaitResult { kReady, kTimedOut, kClosed, kWoken };
    virtual WaitResult WaitReadable(std::size_t count, const timespec& deadline, int wake_fd = -1);

protected:
    // For test streams that bring a stream buffer of their own.
    SerialStream();

private:
    // Sets errno to the failed Open's, for the line of a write that fails
    // because the port never opened.
    void RestoreOpenError() const;
    // A copy of the path, so that it can be reported after Open has run.
    std::string path_copy;
    bool has_path = false;
    const char* port_path = nullptr;
    std::unique_ptr<serialib> buffer;
    // The errno of a failed Open (0 otherwise): the failed writes that follow
    // report it, since it says why nothing passes (no such port, permission).
    int open_error = 0;
    // Kept as given; nothing reads it after construction (clang warns otherwise).
    [[maybe_unused]] bool open_on_construct = false;
};

}  // namespace IO
}  // namespace HardwareAPI
}  // namespace Trevu
