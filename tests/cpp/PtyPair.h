// PtyPair: a pseudo-terminal for tests, the master end played by the test.
//
// The code under test opens slave_path() as it would open /dev/ttyACM0; the
// test writes replies into the master and reads back what was sent. The pair
// keeps a descriptor of its own on the slave, set raw at once, so that bytes
// queued before the code under test opens the port arrive untranslated and
// unechoed, and the master never reads EIO while the port is closed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

class PtyPair {
public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            Release();
            throw std::runtime_error("cannot create a pseudo-terminal");
        }
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0) {
            Release();
            throw std::runtime_error("cannot name the pseudo-terminal");
        }
        slave_path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) {
            Release();
            throw std::runtime_error("cannot open the pseudo-terminal's slave");
        }
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
    }

    ~PtyPair() { Release(); }

    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }
    const char* path() const { return slave_path_.c_str(); }

    // Queues bytes towards the slave (the port's reader); true if all went.
    bool Write(const void* data, std::size_t length) const {
        return ::write(master_, data, length) == static_cast<ssize_t>(length);
    }
    bool Write(std::initializer_list<std::uint8_t> bytes) const {
        const std::vector<std::uint8_t> data(bytes);
        return Write(data.data(), data.size());
    }
    bool Write(const std::vector<std::uint8_t>& bytes) const { return Write(bytes.data(), bytes.size()); }

    // Bytes queued towards the slave and not yet read there.
    int Waiting() const {
        int count = 0;
        ::ioctl(slave_, FIONREAD, &count);
        return count;
    }

    // Written bytes reach the slave a moment later; waits until at least
    // `count` are readable there. False if that took longer than `timeout`.
    bool WaitUntilWaiting(int count,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Waiting() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::usleep(500);
        }
        return true;
    }

    // What the slave side wrote: up to `count` bytes, waiting at most
    // `timeout` for them all. Fewer come back when the time runs out.
    std::vector<std::uint8_t> Read(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) const {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count) {
            // Once the time is up, only what is already waiting is taken.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
                break;
            }
            std::uint8_t chunk[4096];
            const std::size_t want = std::min(sizeof chunk, count - got.size());
            const ssize_t n = ::read(master_, chunk, want);
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // Everything the slave side has written so far, without waiting.
    std::vector<std::uint8_t> Drain() const {
        return Read(static_cast<std::size_t>(-1), std::chrono::milliseconds(0));
    }

    // Closes the master: the device is gone. Reads on the port then fail
    // with EIO at once, and writes to it fail.
    void HangUp() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    void Release() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        slave_ = master_ = -1;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};
