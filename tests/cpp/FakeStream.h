// FakeStream: a SerialStream with no port behind it, for tests of the framing
// and device logic that need a device no pseudo-terminal can play (one that
// never stops talking, say).
//
// The device's bytes are queued with Queue, or repeated without end with Flood
// until StopFlood (which may be called from another thread); Available reports
// what is queued (a full buffer while flooding) and reads take from the queue.
// What the host writes is kept in written().
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <streambuf>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Device.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

class FakeStream : public Trevu::HardwareAPI::IO::SerialStream {
public:
    FakeStream() { rdbuf(&buffer_); }  // attaching also clears the bad state

    void Queue(std::initializer_list<std::uint8_t> bytes) {
        buffer_.queued.insert(buffer_.queued.end(), bytes.begin(), bytes.end());
    }
    void Queue(const std::vector<std::uint8_t>& bytes) {
        buffer_.queued.insert(buffer_.queued.end(), bytes.begin(), bytes.end());
    }

    // From now on the device sends `pattern` over and over, after whatever is
    // queued, until StopFlood. Not to be called while the host reads.
    void Flood(std::vector<std::uint8_t> pattern) {
        buffer_.flood = std::move(pattern);
        buffer_.flooding = !buffer_.flood.empty();
    }
    // The device falls silent.
    void StopFlood() { buffer_.flooding = false; }

    std::int32_t Available() override {
        if (buffer_.flooding) {
            return static_cast<std::int32_t>(Trevu::HardwareAPI::Devices::Device::kBufferSize);
        }
        return static_cast<std::int32_t>(buffer_.queued.size());
    }

    const std::vector<std::uint8_t>& written() const { return buffer_.written; }
    // Bytes the device has sent and the host has read (flooded ones included).
    std::size_t bytes_read() const { return buffer_.bytes_read; }

private:
    struct Buffer : std::streambuf {
        std::deque<std::uint8_t> queued;
        std::vector<std::uint8_t> flood;
        std::atomic<bool> flooding{false};
        std::size_t flood_next = 0;
        std::vector<std::uint8_t> written;
        std::atomic<std::size_t> bytes_read{0};

        bool Next(std::uint8_t& byte) {
            if (!queued.empty()) {
                byte = queued.front();
                queued.pop_front();
            } else if (flooding) {
                byte = flood[flood_next++ % flood.size()];
            } else {
                return false;
            }
            ++bytes_read;
            return true;
        }

        std::streamsize xsgetn(char_type* destination, std::streamsize count) override {
            std::streamsize got = 0;
            std::uint8_t byte;
            while (got < count && Next(byte)) destination[got++] = static_cast<char_type>(byte);
            return got;
        }
        int_type underflow() override {
            std::uint8_t byte;
            if (!Next(byte)) return traits_type::eof();
            queued.push_front(byte);
            --bytes_read;
            return traits_type::to_int_type(static_cast<char_type>(byte));
        }
        std::streamsize xsputn(const char_type* source, std::streamsize count) override {
            written.insert(written.end(), source, source + count);
            return count;
        }
        int_type overflow(int_type character) override {
            if (traits_type::eq_int_type(character, traits_type::eof())) return character;
            written.push_back(static_cast<std::uint8_t>(character));
            return character;
        }
    };

    Buffer buffer_;
};
