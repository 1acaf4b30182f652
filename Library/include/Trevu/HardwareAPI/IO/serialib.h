// serialib: an unbuffered std::streambuf over one serial-port descriptor.
//
// Every character operation turns into system calls on the port; the only
// storage is one held-back character for peeks and put-backs. Reads poll the
// non-blocking descriptor for at most 1000 ms, sleeping 100 us between tries.
#pragma once

#include <cstdint>
#include <streambuf>

namespace Trevu {
namespace HardwareAPI {
namespace IO {

class serialib : public std::streambuf {
public:
    serialib() = default;
    ~serialib() override;

    serialib(const serialib&) = delete;
    serialib& operator=(const serialib&) = delete;

    // 1 on success, -2 when the device could not be opened.
    std::int8_t OpenPort(const char* path);
    void SetDtr();
    // Bytes read within 1000 ms (0 up to length), or -2 on a read error.
    std::int32_t ReadTimed(void* buffer, std::uint32_t length);
    // Closes the descriptor if one is open; harmless when none is.
    void ClosePort();
    // True while a peeked or put-back character waits here, ahead of the port.
    bool HoldsChar() const { return has_held_char; }
    // Forgets the held-back character (the port's input was discarded).
    void DropHeldChar() { has_held_char = false; }

    // The port's descriptor, -1 when no port is open. Owned.
    int fd = -1;

    static constexpr int kReadLimitMs = 1000;
    static constexpr unsigned kPollSleepUs = 100;

protected:
    std::streambuf* setbuf(char_type* buffer, std::streamsize size) override;
    std::streamsize showmanyc() override;
    std::streamsize xsgetn(char_type* destination, std::streamsize count) override;
    int_type underflow() override;
    int_type uflow() override;
    int_type pbackfail(int_type character) override;
    std::streamsize xsputn(const char_type* source, std::streamsize count) override;
    int_type overflow(int_type character) override;

private:
    char held_char = 0;
    bool has_held_char = false;
};

}  // namespace IO
}  // namespace HardwareAPI
}  // namespace Trevu
