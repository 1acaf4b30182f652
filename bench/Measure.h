// Clocks and the result format shared by the benchmark's C++ clients.
//
// A client prints one summary line of key=value pairs, then one latency in
// nanoseconds per line; bench.py reads both and computes every statistic,
// so the C++ and Python clients are judged by the same code.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace Bench {

inline std::int64_t NowNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// User plus system time of this process.
inline std::int64_t CpuNs() {
    timespec now;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Run {
    std::vector<std::int64_t> latencies_ns;
    std::int64_t wall_ns = 0;
    std::int64_t cpu_ns = 0;
    long errors = 0;
    long allocations = -1;  // -1: not counted
};

inline void Print(const Run& run) {
    std::printf("exchanges=%zu wall_ns=%lld cpu_ns=%lld errors=%ld allocations=%ld\n",
                run.latencies_ns.size(), static_cast<long long>(run.wall_ns),
                static_cast<long long>(run.cpu_ns), run.errors, run.allocations);
    for (const std::int64_t latency : run.latencies_ns)
        std::printf("%lld\n", static_cast<long long>(latency));
    std::fflush(stdout);
}

}  // namespace Bench
