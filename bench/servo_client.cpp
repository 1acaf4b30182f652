// servo_client: a servo loop in plain C++, the yardstick for ServoLoop.
//
//   servo_client PATH RATE_HZ CYCLES [fifo] [spin] [busy] [awake]
//
// Each cycle starts at its deadline on the monotonic clock (clock_nanosleep
// with TIMER_ABSTIME), writes the end-effector force request (zero force),
// waits until the whole state reply is waiting and reads it. The next
// deadline is one period on, on a fixed grid: a cycle that ends past it is
// followed at once by the next one, and the cycles a stall kept back run back
// to back until the loop is on its grid again; a backlog of more than 20 ms
// moves the grid on instead (ServoLoop::NextDeadline, ServoLoop's own). The port is opened and set up by
// the library's serialib, the request is encoded with the library's encoders.
//
//   fifo  SCHED_FIFO priority 50 first (the output says whether it was granted)
//   spin  wait for the reply by spinning on FIONREAD instead of poll()
//   busy  a pure-Python thread spins beside the loop, in an interpreter
//         embedded in this process: the neighbour ServoLoop and the Python
//         loop have in the benchmark. The loop itself never takes the
//         interpreter lock.
//   awake hold /dev/cpu_dma_latency at 0 while the loop runs, as ServoLoop
//         does: no CPU sleeps in an idle state that is slow to leave
//
// Output: "realtime=0|1 errors=N", then one line per cycle: its deadline, the
// start and the end of its exchange, in ns on the monotonic clock. servo_bench.py
// computes every figure from these, for this loop and the Python one alike.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <pybind11/embed.h>

#include "Measure.h"
#include "Replies.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/serialib.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"

namespace {

constexpr int kReplySize = static_cast<int>(Bench::kReplySize);
constexpr std::int64_t kGiveUpNs = 5000000000LL;  // the library's reply timeout

bool WaitForReply(int fd, bool spin) {
    const std::int64_t give_up = Bench::NowNs() + kGiveUpNs;
    for (;;) {
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) return false;
        if (waiting >= kReplySize) return true;
        if (Bench::NowNs() > give_up) return false;
        if (!spin) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 100) < 0 && errno != EINTR) return false;
        }
    }
}

bool Exchange(int fd, const std::uint8_t* request, bool spin) {
    const auto length = static_cast<ssize_t>(Bench::kRequestSize);
    if (::write(fd, request, static_cast<std::size_t>(length)) != length) return false;
    std::uint8_t reply[kReplySize];
    return WaitForReply(fd, spin) && ::read(fd, reply, kReplySize) == kReplySize &&
           Bench::IsStateReply(reply);
}

void SleepUntil(std::int64_t ns) {
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// The benchmark's busy Python thread (servo_bench.py, busy_thread).
constexpr const char* kBusyThread = R"(
import threading
stop = []
def spin():
    while not stop:
        pass
neighbour = threading.Thread(target=spin, daemon=True)
neighbour.start()
)";

struct Cycle {
    std::int64_t deadline, start, end;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PATH RATE_HZ CYCLES [fifo] [spin] [busy] [awake]\n", argv[0]);
        return 2;
    }
    const double rate = std::atof(argv[2]);
    const long cycles = std::atol(argv[3]);
    bool fifo = false, spin = false, busy = false, awake = false;
    for (int i = 4; i < argc; ++i) {
        fifo = fifo || std::strcmp(argv[i], "fifo") == 0;
        spin = spin || std::strcmp(argv[i], "spin") == 0;
        busy = busy || std::strcmp(argv[i], "busy") == 0;
        awake = awake || std::strcmp(argv[i], "awake") == 0;
    }
    if (rate <= 0 || cycles <= 0) {
        std::fprintf(stderr, "servo_client: the rate and the cycles must be positive\n");
        return 2;
    }
    // Started before the priority is raised, so that it keeps the normal one.
    std::unique_ptr<pybind11::scoped_interpreter> interpreter;
    std::unique_ptr<pybind11::gil_scoped_release> released;
    if (busy) {
        interpreter = std::make_unique<pybind11::scoped_interpreter>();
        pybind11::exec(kBusyThread);
        released = std::make_unique<pybind11::gil_scoped_release>();
    }
    bool realtime = false;
    if (fifo) {
        const sched_param priority{50};
        realtime = ::sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
    }

    int cpu_latency = -1;
    if (awake) {
        const std::int32_t microseconds = 0;
        cpu_latency = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        if (cpu_latency < 0 || ::write(cpu_latency, &microseconds, sizeof microseconds) != 4) {
            std::perror("servo_client: /dev/cpu_dma_latency");
            return 1;
        }
    }

    Trevu::HardwareAPI::IO::serialib port;
    if (port.OpenPort(argv[1]) != 1) {
        std::perror("servo_client: open");
        return 1;
    }
    const auto request = Bench::ZeroForceRequest();

    std::vector<Cycle> log(static_cast<std::size_t>(cycles));
    const auto period = static_cast<std::int64_t>(1e9 / rate);
    long errors = 0;
    std::int64_t deadline = Bench::NowNs();
    for (Cycle& cycle : log) {
        SleepUntil(deadline);
        cycle.deadline = deadline;
        cycle.start = Bench::NowNs();
        errors += !Exchange(port.fd, request.data(), spin);
        cycle.end = Bench::NowNs();
        deadline = Trevu::HardwareAPI::Servo::ServoLoop::NextDeadline(deadline, cycle.end, period);
    }
    if (cpu_latency >= 0) ::close(cpu_latency);
    if (busy) {
        released.reset();
        pybind11::exec("stop.append(True)\nneighbour.join()\n");
    }

    std::printf("realtime=%d errors=%ld\n", realtime ? 1 : 0, errors);
    for (const Cycle& cycle : log) {
        std::printf("%lld %lld %lld\n", static_cast<long long>(cycle.deadline),
                    static_cast<long long>(cycle.start), static_cast<long long>(cycle.end));
    }
    return 0;
}
