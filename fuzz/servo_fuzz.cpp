// The servo loop's reply path on arbitrary device bytes.
//
// A real ServoLoop drives an arm on a pseudo-terminal; the device thread
// answers each request with the input's next chunk (nothing, a part of a
// reply, several replies, garbage). The loop's settings and effect parameters
// come from the input too, NaN and huge values included. Checked beyond the
// sanitizers: every request is a whole 13-byte force request whose force is
// finite and within the envelope (the smaller of the loop's and the arm's
// limit), and the last request before the loop ends is zero force, with
// nothing after it.
//
// Input: byte 0 settings (below), 12 bytes of three floats for the set force,
// 4 bytes of a float for a spring's stiffness, then chunks of
// [length byte][that many bytes], one per request; when they run out the
// device falls silent.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace {

using namespace Trevu::HardwareAPI;

constexpr std::size_t kRequestLength = 13;
constexpr std::size_t kMostRequests = 64;

struct Pty {
    int master = -1;
    char path[128] = {};
    Pty() {
        // Non-blocking: a device that sends more than the port holds must not
        // hang once nobody reads.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, path, sizeof path) != 0) {
            std::abort();
        }
    }
    ~Pty() { ::close(master); }
};

// Reads whatever the loop wrote within `wait_ms`, appending it to `out`.
void Drain(int fd, std::vector<std::uint8_t>& out, int wait_ms) {
    pollfd port{fd, POLLIN, 0};
    while (::poll(&port, 1, wait_ms) > 0 && (port.revents & POLLIN) != 0) {
        std::uint8_t chunk[512];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return;
        out.insert(out.end(), chunk, chunk + count);
        wait_ms = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 17) return 0;
    const std::uint8_t settings = data[0];
    const Servo::Vector3 set_force{Wire::ReadFloat(data + 1), Wire::ReadFloat(data + 5),
                                   Wire::ReadFloat(data + 9)};
    const double stiffness = Wire::ReadFloat(data + 13);
    // Settings: bits 0-1 the loop's limit, bits 2-3 the arm's, bit 4 stop
    // while a reply is awaited instead of letting the device fall silent.
    static constexpr double kLimits[4] = {1.0, 10.0, 1e39, 0.001};
    static constexpr float kArmLimits[4] = {0.0f, 0.5f, 1e30f, 20.0f};
    const double loop_limit = kLimits[settings & 3];
    const float arm_limit = kArmLimits[(settings >> 2) & 3];
    const bool stop_early = (settings & 0x10) != 0;
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t next = 17; next < size && chunks.size() < kMostRequests;) {
        const std::size_t length = std::min<std::size_t>(data[next], size - next - 1);
        chunks.emplace_back(data + next + 1, data + next + 1 + length);
        next += 1 + length;
    }

    Pty pty;
    IO::SerialStream stream(pty.path);
    Devices::Morvex3 arm(&stream);
    arm.SetMaxForce(arm_limit);
    Servo::ServoLoop::Config config;
    config.rate_hz = 20000.0;
    config.record_seconds = 0.0;
    config.realtime = false;
    config.hold_cpu_latency = false;
    config.reply_timeout = 0.002;
    // Late replies are still ridden through, but a silent device costs 20 ms
    // of the run, not the default second.
    config.give_up_after = 0.02;
    Servo::ServoLoop loop(arm, config);
    loop.Update([&](Servo::Parameters& parameters) {
        parameters.force = set_force;
        parameters.max_force = loop_limit;
        parameters.effects[0] = Servo::Spring{{0.0, 0.0, 0.0}, stiffness, 0.0};
        parameters.effect_count = 1;
    });

    // The device: one chunk per whole request, then silence.
    std::vector<std::uint8_t> written;  // the device thread's until it is joined
    std::atomic<std::size_t> requests{0};
    std::atomic<bool> done{false};
    std::thread device([&] {
        std::size_t answered = 0;
        while (!done.load()) {
            Drain(pty.master, written, 1);
            requests.store(written.size() / kRequestLength);
            while (answered < chunks.size() && written.size() >= (answered + 1) * kRequestLength) {
                const auto& chunk = chunks[answered++];
                if (!chunk.empty() && ::write(pty.master, chunk.data(), chunk.size()) < 0) break;
            }
        }
    });

    loop.Start();
    if (stop_early) {
        while (loop.Running() && requests.load() < chunks.size() / 2 + 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } else {
        while (loop.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    loop.Stop();
    done.store(true);
    device.join();
    Drain(pty.master, written, 5);

    if (written.size() % kRequestLength != 0) std::abort();  // a request went out in part
    const double limit = std::min(loop_limit, arm_limit > 0.0f ? static_cast<double>(arm_limit) : loop_limit);
    for (std::size_t at = 0; at < written.size(); at += kRequestLength) {
        if (written[at] != Devices::Morvex3Messages::EndEffectorForce.request_code) std::abort();
        double norm_squared = 0.0;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const float value = Wire::ReadFloat(&written[at + 1 + 4 * axis]);
            if (!std::isfinite(value)) std::abort();
            norm_squared += static_cast<double>(value) * value;
        }
        if (std::sqrt(norm_squared) > limit * (1.0 + 1e-6)) std::abort();
    }
    // The loop's last word is zero force.
    if (written.empty()) std::abort();
    for (std::size_t i = written.size() - 12; i < written.size(); ++i) {
        if (written[i] != 0) std::abort();
    }
    return 0;
}
