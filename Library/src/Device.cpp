// Device framing: header-code and payload reads, and the exchange pattern.
#include "Trevu/HardwareAPI/Devices/Device.h"

#include <time.h>

#include <cmath>
#include <ctime>

#include "Log.h"
#include "MonotonicClock.h"
#include "Trevu/HardwareAPI/Interrupt.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {

namespace {
constexpr const char* kFileTag = "Library/src/Device";
constexpr unsigned kLineHeaderTimeout = 58;
constexpr unsigned kLineHeaderRead = 75;
constexpr unsigned kLinePayloadTimeout = 87;
constexpr unsigned kLinePayloadRead = 97;
// How long a wait looks at the port before it sleeps. Waking a thread from
// ppoll costs tens of microseconds, as much as a whole exchange with a device
// that answers at once (a pseudo-terminal, a USB device without a UART), so a
// reply expected sooner than this is not slept for.
constexpr std::int64_t kSpinNs = 200000;
}  // namespace

Device::Device(IO::SerialStream* stream)
    : timeout(kDefaultTimeout),
      stream(stream),
      rx_storage(new std::uint8_t[kBufferSize]()),
      tx_storage(new std::uint8_t[kBufferSize]()) {
    rx_buffer = rx_storage.get();
    tx_buffer = tx_storage.get();
}

bool Device::TimedOut(std::time_t start) const {
    // Whole seconds, as the devices' firmware tools have always measured it:
    // a timeout of 5.0 expires between 5 and 6 seconds after start.
    return timeout > 0 && std::difftime(std::time(nullptr), start) > timeout;
}

bool Device::WaitFor(std::size_t wanted) {
    // An interrupted operation gives up all of its waits (a reply and its drain).
    if (Interrupt::Requested()) return false;
    const std::time_t start = std::time(nullptr);
    Interrupt::Poll interrupt;
    std::int64_t first_look_ns = 0;
    for (;;) {
        const std::int32_t waiting = stream->Available();
        if (waiting > 0 && static_cast<std::size_t>(waiting) >= wanted) {
            // Only a wait that had to wait tells how fast the link answers.
            if (first_look_ns != 0) quick_replies = MonotonicClock::NowNs() - first_look_ns <= kSpinNs;
            return true;
        }
        // Nothing more comes through a failed stream (Available marks it so
        // when the port is gone): give up now, as the timeout would later.
        if (stream->Failed() || TimedOut(start) || interrupt.Interrupted()) return false;
        if (!stream->IsOpen()) continue;
        const std::int64_t now_ns = MonotonicClock::NowNs();
        if (first_look_ns == 0) first_look_ns = now_ns;
        if (!quick_replies || now_ns - first_look_ns > kSpinNs) SleepForBytes(start, wanted);
    }
}

void Device::SleepForBytes(std::time_t start, std::size_t wanted) {
    // Short enough for the interrupt check to keep its period.
    constexpr std::int64_t kLongestNapNs = static_cast<std::int64_t>(Interrupt::kCheckPeriodMs) * 1000000;
    using MonotonicClock::kSecondNs;
    std::int64_t nap_ns = kLongestNapNs;
    if (timeout > 0 && timeout < 1e6f) {
        // TimedOut turns true at the first whole second of time() past
        // start + timeout: sleep no further than that second's start.
        const std::int64_t expiry_s = static_cast<std::int64_t>(start) +
                                      static_cast<std::int64_t>(std::floor(static_cast<double>(timeout))) + 1;
        timespec wall;
        ::clock_gettime(CLOCK_REALTIME, &wall);
        const std::int64_t left_ns = (expiry_s - static_cast<std::int64_t>(wall.tv_sec)) * kSecondNs -
                                     static_cast<std::int64_t>(wall.tv_nsec);
        if (left_ns < nap_ns) nap_ns = left_ns > 0 ? left_ns : 0;
    }
    // Whatever it returns, the caller looks at the port again.
    stream->WaitReadable(wanted, MonotonicClock::ToTimespec(MonotonicClock::NowNs() + nap_ns));
}

std::uint8_t Device::ReadHeaderCode() {
    std::uint8_t code = 0;
    TryReadHeaderCode(code);
    return code;
}

bool Device::TryReadHeaderCode(std::uint8_t& code) {
    if (!WaitFor(1)) {
        // An interrupted wait is the caller's doing, not a failure to report.
        if (!Interrupt::Requested()) {
            LogPortError(stream->Port(), kFileTag, kLineHeaderTimeout, "timeout waiting for header code");
        }
        return false;
    }
    stream->read(reinterpret_cast<char*>(rx_buffer), 1);
    if (stream->good()) {
        code = rx_buffer[0];
        return true;
    }
    if (!stream->eof()) {
        LogPortError(stream->Port(), kFileTag, kLineHeaderRead, "unable to read header code from stream");
    }
    return false;
}

std::uint32_t Device::ReadBytes(std::size_t count) {
    if (count == 0) return 0;
    if (count > kBufferSize) count = kBufferSize;
    if (!WaitFor(count)) {
        // The drain's text speaks of the header code too; tools grep for it.
        if (!Interrupt::Requested()) {
            LogPortError(stream->Port(), kFileTag, kLinePayloadTimeout, "timeout waiting for header code");
        }
        return 0;
    }
    stream->read(reinterpret_cast<char*>(rx_buffer), static_cast<std::streamsize>(count));
    if (stream->good()) return static_cast<std::uint32_t>(stream->gcount());
    if (stream->eof()) return 0;
    LogPortError(stream->Port(), kFileTag, kLinePayloadRead, "unable to read '%zu' bytes from stream", count);
    return 0;
}

void Device::SendRequest(std::size_t length) { stream->WriteBytes(tx_buffer, length); }

void Device::Send(const Message& message) {
    tx_buffer[0] = message.request_code;
    if (message.sub_code != 0) tx_buffer[1] = message.sub_code;
    SendRequest(message.request_length);
}

bool Device::ReadReply(const Message& message) {
    bool expected = ReadHeaderCode() == message.reply_code;
    // A two-code reply always has both codes read, even when the first is wrong.
    if (message.sub_code != 0) expected = (ReadHeaderCode() == message.sub_code) && expected;
    if (!expected) {
        ReadBytes(kBufferSize);
        return false;
    }
    return ReadBytes(message.reply_size) == message.reply_size;
}

}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
