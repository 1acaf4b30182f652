// limit_client: the end-effector force exchange with nothing but system calls.
//
// What any client of this port must pay at least: write the end-effector
// force request, spin on FIONREAD until the whole state reply is waiting, read
// it in one call. The port is opened and set up as the library sets up its own.
//
//   limit_client PATH EXCHANGES WARMUP
//       against a device on PATH (the responder);
//   limit_client waiting EXCHANGES
//       on a pseudo-terminal of its own whose replies are queued before each
//       call: the system calls alone, without any device time.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Measure.h"
#include "Replies.h"
#include "ReplyQueue.h"

namespace {

using Bench::kReplySize;
using Bench::kRequestSize;

int OpenPort(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::perror("limit_client: open");
        return -1;
    }
    termios options{};
    ::cfsetispeed(&options, B115200);
    ::cfsetospeed(&options, B115200);
    options.c_cflag |= CLOCAL | CREAD | CS8;
    options.c_iflag |= IGNPAR | IGNBRK;
    ::tcsetattr(fd, TCSANOW, &options);
    return fd;
}

// One exchange; false when the port failed, no reply came within 5 s or the
// reply is not a state reply.
bool Exchange(int fd, const std::uint8_t* request, std::uint8_t* reply) {
    if (::write(fd, request, kRequestSize) != static_cast<ssize_t>(kRequestSize)) return false;
    int waiting = 0;
    std::int64_t deadline = 0;
    for (unsigned turn = 1;; ++turn) {
        if (::ioctl(fd, FIONREAD, &waiting) != 0) return false;
        if (waiting >= static_cast<int>(kReplySize)) break;
        if (turn % 4096 == 0) {  // the clock only when the reply is slow
            if (deadline == 0)
                deadline = Bench::NowNs() + 5000000000LL;
            else if (Bench::NowNs() > deadline)
                return false;
        }
    }
    return ::read(fd, reply, kReplySize) == static_cast<ssize_t>(kReplySize) && Bench::IsStateReply(reply);
}

int Timed(const char* path, long exchanges, long warmup) {
    const int fd = OpenPort(path);
    if (fd < 0) return 1;
    const auto request = Bench::ZeroForceRequest();
    std::uint8_t reply[kReplySize];
    Bench::Run run;
    run.latencies_ns.resize(static_cast<std::size_t>(exchanges));
    for (long i = 0; i < warmup; ++i) Exchange(fd, request.data(), reply);

    const std::int64_t cpu_start = Bench::CpuNs();
    const std::int64_t wall_start = Bench::NowNs();
    for (long i = 0; i < exchanges; ++i) {
        const std::int64_t start = Bench::NowNs();
        run.errors += !Exchange(fd, request.data(), reply);
        run.latencies_ns[static_cast<std::size_t>(i)] = Bench::NowNs() - start;
    }
    run.wall_ns = Bench::NowNs() - wall_start;
    run.cpu_ns = Bench::CpuNs() - cpu_start;
    ::close(fd);
    Bench::Print(run);
    return 0;
}

int Waiting(long exchanges) {
    Bench::ReplyQueue queue(false);
    const int fd = OpenPort(queue.path());
    if (fd < 0) return 1;
    const auto request = Bench::ZeroForceRequest();
    std::uint8_t reply[kReplySize];
    Bench::Run run;
    const bool ok = queue.Run(
        exchanges, [&](bool) { return long{!Exchange(fd, request.data(), reply)}; }, run);
    ::close(fd);
    if (!ok) return 1;
    Bench::Print(run);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "waiting") == 0) return Waiting(std::atol(argv[2]));
    if (argc == 4) return Timed(argv[1], std::atol(argv[2]), std::atol(argv[3]));
    std::fprintf(stderr, "usage: %s PATH EXCHANGES WARMUP\n       %s waiting EXCHANGES\n", argv[0], argv[0]);
    return 2;
}
