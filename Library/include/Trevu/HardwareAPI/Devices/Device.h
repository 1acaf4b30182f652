// Device: the common part of every device object.
//
// It holds the reply timeout, the (not owned) stream and the 1024-byte
// transmit and receive buffers, reads header codes and fixed-size payloads,
// and runs the one request-reply exchange that every device operation uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {

// One request-reply message: what is sent and what must come back.
struct Message {
    std::uint8_t request_code;
    // Second request byte, echoed as a second reply header code (0 = none).
    std::uint8_t sub_code;
    // Bytes of the whole request, code(s) included.
    std::uint16_t request_length;
    std::uint8_t reply_code;
    // Payload bytes after the reply's header code(s).
    std::uint16_t reply_size;
};

class Device {
public:
    static constexpr std::size_t kBufferSize = 1024;
    static constexpr float kDefaultTimeout = 5.0f;

    explicit Device(IO::SerialStream* stream);
    // Virtual: Handle is meant to be subclassed, and a device may be held as a Device.
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The next reply's header code; 0 when none could be read.
    std::uint8_t ReadHeaderCode();
    // As ReadHeaderCode, but tells a received code 0 from a failed read:
    // false (code untouched) on a timeout or a stream failure.
    bool TryReadHeaderCode(std::uint8_t& code);
    // Exactly count payload bytes into rx_buffer: count, or 0 (nothing partial).
    std::uint32_t ReadBytes(std::size_t count);

    // Writes tx_buffer[0 .. length) in one WriteBytes.
    void SendRequest(std::size_t length);
    // Puts the message's code(s) at the front of tx_buffer and sends its
    // request_length bytes; the caller has already placed any payload.
    void Send(const Message& message);
    // Reads the message's reply: its header code(s), then its payload into
    // rx_buffer. A wrong code (a timeout included) drains with ReadBytes(1024).
    // True when the whole payload arrived.
    bool ReadReply(const Message& message);
    bool Exchange(const Message& message) {
        Send(message);
        return ReadReply(message);
    }

    // Seconds a read waits for its bytes; 0 or less waits without limit.
    float timeout;
    IO::SerialStream* stream;
    std::uint8_t* tx_buffer;
    std::uint8_t* rx_buffer;

protected:
    // True once `timeout` has passed since `start` (a time() reading), on the
    // whole-second clock every wait uses; never when timeout is 0 or less.
    bool TimedOut(std::time_t start) const;

private:
    // Waits until at least `wanted` bytes wait; false on timeout. A port is
    // looked at without sleeping for up to kSpinNs while its replies come that
    // fast, then waited on in the kernel (ppoll); a test stream without a
    // descriptor is polled. Either way the deadline is the whole-second one of
    // TimedOut.
    bool WaitFor(std::size_t wanted);
    // Sleeps until bytes may have come, at most until the timeout's deadline
    // and the next interrupt check. For a stream with a descriptor only.
    void SleepForBytes(std::time_t start, std::size_t wanted);

    std::unique_ptr<std::uint8_t[]> rx_storage;
    std::unique_ptr<std::uint8_t[]> tx_storage;
    // Whether the last wait that found its bytes missing had them within
    // kSpinNs: a link that answers that fast is spun on, a slower one (a UART
    // at 115200 baud, a USB adapter's latency timer) is slept on at once.
    bool quick_replies = true;
};

}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
