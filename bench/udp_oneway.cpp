// The yardstick of the remote benchmark: one-way latency of a plain UDP
// exchange on loopback between two processes, in C with raw system calls.
//
//   udp_oneway SECONDS [RATE_HZ]
//
// The parent sends a 76-byte datagram (the size of a remote sample) RATE_HZ
// times a second (default 1000) for SECONDS, each starting with its
// CLOCK_MONOTONIC send time; a child process blocks in recv and takes the
// arrival time of each. Prints "median_us p99_us samples" on one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kSampleBytes = 76;

std::int64_t NowNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int Receive(int socket_fd, int report_fd) {
    timeval limit{2, 0};  // the end: two seconds without a datagram
    ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::int64_t> latencies;
    latencies.reserve(1 << 20);
    unsigned char buffer[128];
    for (;;) {
        const ssize_t count = ::recv(socket_fd, buffer, sizeof buffer, 0);
        const std::int64_t arrived = NowNs();
        if (count < 0) break;
        if (static_cast<std::size_t>(count) != kSampleBytes) continue;
        std::int64_t sent;
        std::memcpy(&sent, buffer, sizeof sent);
        latencies.push_back(arrived - sent);
    }
    std::sort(latencies.begin(), latencies.end());
    char line[128];
    int length = 0;
    if (latencies.empty()) {
        length = std::snprintf(line, sizeof line, "nan nan 0\n");
    } else {
        const std::size_t n = latencies.size();
        length =
            std::snprintf(line, sizeof line, "%.1f %.1f %zu\n", static_cast<double>(latencies[n / 2]) / 1e3,
                          static_cast<double>(latencies[std::min(n - 1, n * 99 / 100)]) / 1e3, n);
    }
    return ::write(report_fd, line, static_cast<std::size_t>(length)) == length ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: udp_oneway SECONDS [RATE_HZ]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const double rate = argc == 3 ? std::atof(argv[2]) : 1000.0;
    if (!(seconds > 0.0) || !(rate > 0.0)) {
        std::fprintf(stderr, "udp_oneway: SECONDS and RATE_HZ must be positive\n");
        return 2;
    }
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("udp_oneway: socket");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("udp_oneway: fork");
        return 1;
    }
    if (child == 0) _exit(Receive(receiver, STDOUT_FILENO));
    ::close(receiver);

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("udp_oneway: connect");
        return 1;
    }
    unsigned char sample[kSampleBytes] = {};
    const std::int64_t period = static_cast<std::int64_t>(1e9 / rate);
    const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
    for (std::int64_t next = NowNs(); next < end; next += period) {
        timespec wake{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        const std::int64_t sent = NowNs();
        std::memcpy(sample, &sent, sizeof sent);
        if (::send(sender, sample, sizeof sample, 0) < 0) std::perror("udp_oneway: send");
    }
    ::close(sender);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
