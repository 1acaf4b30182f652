// FuzzStream: a SerialStream whose device is a fuzzer's input.
//
// Input layout, shared by the device targets:
//   byte 0            behaviour of the stream and the device (Behaviour below)
//   byte 1            number of operations, 1 + (byte % kMaxOperations)
//   next bytes        one selector byte per operation (the target decides
//                     what each selector runs)
//   the rest          the bytes the device sends, in order
//
// The framing layer waits by busy-polling Available against a whole-second
// clock (time()). The fuzz executables are linked with --wrap=time so that
// time() reads VirtualClock instead: a wait that makes no progress (two
// Available calls in a row without a read between them) advances the clock
// by one second and lets the device deliver its next chunk. Every wait
// therefore ends after a few polls, whatever the timeout, and runs are
// deterministic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <streambuf>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Device.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace TrevuFuzz {

// The clock behind time() in the fuzz executables (VirtualClock.cpp).
namespace VirtualClock {
std::time_t Now();
void Advance();
}  // namespace VirtualClock

struct Behaviour {
    // Bytes the device delivers per clock tick; 0 delivers everything at once.
    std::size_t chunk = 0;
    // Once every byte has been read, the port "unplugs": Available reports a
    // full buffer and reads come up short, as on a port that went away.
    bool unplugged_at_end = false;
    // Writes fail (the port accepts nothing), which puts the stream in its
    // bad state for good.
    bool writes_fail = false;
    // The reply timeout the devices get: 0.001 s, 0.5 s, 1 s or 5 s. Never 0,
    // which would wait for ever on a silent device.
    float timeout = 0.001f;

    static Behaviour FromByte(std::uint8_t byte) {
        static constexpr float kTimeouts[4] = {0.001f, 0.5f, 1.0f, 5.0f};
        Behaviour behaviour;
        behaviour.chunk = byte & 0x0F;
        behaviour.unplugged_at_end = (byte & 0x10) != 0;
        behaviour.writes_fail = (byte & 0x20) != 0;
        behaviour.timeout = kTimeouts[byte >> 6];
        return behaviour;
    }
};

constexpr std::size_t kMaxOperations = 8;

// The parsed input.
struct Script {
    Behaviour behaviour;
    std::vector<std::uint8_t> operations;
    const std::uint8_t* device_bytes = nullptr;
    std::size_t device_size = 0;

    static Script Parse(const std::uint8_t* data, std::size_t size) {
        Script script;
        std::size_t next = 0;
        if (next < size) script.behaviour = Behaviour::FromByte(data[next++]);
        std::size_t count = 1;
        if (next < size) count = 1 + data[next++] % kMaxOperations;
        for (std::size_t i = 0; i < count && next < size; ++i) script.operations.push_back(data[next++]);
        if (script.operations.empty()) script.operations.push_back(0);
        script.device_bytes = data + next;
        script.device_size = size - next;
        return script;
    }
};

// The stream buffer behind FuzzStream: serves the device bytes that have
// "arrived" and takes (or refuses) what the host writes.
class DeviceBuffer : public std::streambuf {
public:
    DeviceBuffer(const std::uint8_t* data, std::size_t size, const Behaviour& behaviour)
        : data_(data), size_(size), behaviour_(behaviour) {
        arrived_ = behaviour.chunk == 0 ? size : std::min(size, behaviour.chunk);
    }

    std::size_t Waiting() const { return arrived_ - next_; }
    bool Exhausted() const { return next_ == size_; }
    std::size_t Consumed() const { return next_; }
    std::uint64_t reads() const { return reads_; }

    // Time passes: the device sends its next chunk.
    void Tick() {
        if (behaviour_.chunk != 0) arrived_ = std::min(size_, arrived_ + behaviour_.chunk);
    }

    // Lengths of the host's writes, in order (accepted or not).
    const std::vector<std::size_t>& writes() const { return writes_; }
    std::size_t bytes_written() const { return bytes_written_; }

protected:
    std::streamsize showmanyc() override { return static_cast<std::streamsize>(Waiting()); }

    std::streamsize xsgetn(char_type* destination, std::streamsize count) override {
        ++reads_;
        if (count <= 0) return 0;
        const std::size_t take = std::min(static_cast<std::size_t>(count), Waiting());
        std::copy(data_ + next_, data_ + next_ + take, destination);
        next_ += take;
        return static_cast<std::streamsize>(take);
    }

    int_type underflow() override {
        if (Waiting() == 0) return traits_type::eof();
        return traits_type::to_int_type(static_cast<char_type>(data_[next_]));
    }

    int_type uflow() override {
        ++reads_;
        if (Waiting() == 0) return traits_type::eof();
        return traits_type::to_int_type(static_cast<char_type>(data_[next_++]));
    }

    std::streamsize xsputn(const char_type*, std::streamsize count) override {
        writes_.push_back(static_cast<std::size_t>(count));
        if (behaviour_.writes_fail) return 0;
        bytes_written_ += static_cast<std::size_t>(count);
        return count;
    }

    int_type overflow(int_type character) override {
        writes_.push_back(1);
        if (behaviour_.writes_fail || traits_type::eq_int_type(character, traits_type::eof())) {
            return traits_type::eof();
        }
        ++bytes_written_;
        return character;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    Behaviour behaviour_;
    std::size_t next_ = 0;     // first byte not yet read
    std::size_t arrived_ = 0;  // bytes the device has sent so far
    std::uint64_t reads_ = 0;
    std::vector<std::size_t> writes_;
    std::size_t bytes_written_ = 0;
};

class FuzzStream : public Trevu::HardwareAPI::IO::SerialStream {
public:
    FuzzStream(const std::uint8_t* data, std::size_t size, const Behaviour& behaviour)
        : buffer_(data, size, behaviour), behaviour_(behaviour) {
        rdbuf(&buffer_);  // also clears the bad state of a stream without a buffer
    }

    explicit FuzzStream(const Script& script)
        : FuzzStream(script.device_bytes, script.device_size, script.behaviour) {}

    std::int32_t Available() override {
        // A second poll with no read since the first: the caller is waiting.
        if (polled_since_read_ && buffer_.reads() == reads_at_last_poll_) {
            VirtualClock::Advance();
            buffer_.Tick();
        }
        polled_since_read_ = true;
        reads_at_last_poll_ = buffer_.reads();
        if (behaviour_.unplugged_at_end && buffer_.Exhausted()) {
            return static_cast<std::int32_t>(Trevu::HardwareAPI::Devices::Device::kBufferSize);
        }
        return static_cast<std::int32_t>(buffer_.Waiting());
    }

    const DeviceBuffer& device() const { return buffer_; }

private:
    DeviceBuffer buffer_;
    Behaviour behaviour_;
    bool polled_since_read_ = false;
    std::uint64_t reads_at_last_poll_ = 0;
};

}  // namespace TrevuFuzz
