// library_driver: the library's exchanges from C++, without Python.
//
//   library_driver timed PATH EXCHANGES WARMUP OPERATION
//       against a device on PATH (the responder), like the Python clients;
//   library_driver waiting EXCHANGES OPERATION
//       on a pseudo-terminal of its own whose replies are queued before each
//       call, so that every call finds its reply already waiting: the cost
//       of the library's own work, repeatable instruction for instruction.
//
// OPERATION is force (end_effector_force), torques (joint_torques) or
// kinematics (get_end_effector_position(false)). Every heap allocation made
// by the process while an exchange runs is counted (malloc and friends are
// replaced below and forward to the C library's own); the count is printed
// with the results. Under callgrind, --toggle-collect=bench_exchange limits
// the counts to the exchanges themselves.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Measure.h"
#include "ReplyQueue.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

using Trevu::HardwareAPI::Devices::Morvex3;
using Trevu::HardwareAPI::IO::SerialStream;

// ---- allocation counting -------------------------------------------------
// Defining malloc in the executable interposes it for every shared object of
// the process, libstdc++'s operator new included.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void Count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    Count();
    return __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
    Count();
    *pointer = __libc_memalign(alignment, size);
    return *pointer == nullptr ? ENOMEM : 0;
}
}

// ---- the exchanges -------------------------------------------------------
enum class Operation { Force, Torques, Kinematics };

// One exchange; returns the first value of the reply's first vector.
inline float Perform(Morvex3& arm, Operation operation) {
    switch (operation) {
        case Operation::Force:
            return arm.end_effector_force({0.0f, 0.0f, 0.0f}).position[0];
        case Operation::Torques:
            return arm.joint_torques({0.0f, 0.0f, 0.0f}).position[0];
        case Operation::Kinematics:
            return arm.get_end_effector_position(false).position[0];
    }
    return 0.0f;
}

// A measured exchange, kept out of line so that callgrind can collect
// exactly it, with allocation counting on.
extern "C" __attribute__((noinline)) float bench_exchange(Morvex3* arm, Operation operation) {
    counting.store(true, std::memory_order_relaxed);
    const float value = Perform(*arm, operation);
    counting.store(false, std::memory_order_relaxed);
    return value;
}

namespace {

bool ParseOperation(const std::string& name, Operation& operation) {
    if (name == "force")
        operation = Operation::Force;
    else if (name == "torques")
        operation = Operation::Torques;
    else if (name == "kinematics")
        operation = Operation::Kinematics;
    else
        return false;
    return true;
}

// A reply equal to the first one counts as right; anything else (zeros after
// a failure) as an error.
struct Checker {
    bool have_reference = false;
    float reference = 0.0f;
    long Check(float value) {
        if (!have_reference) {
            have_reference = true;
            reference = value;
            return value == 0.0f;
        }
        return value != reference;
    }
};

int Timed(const char* path, long exchanges, long warmup, Operation operation) {
    SerialStream stream(path);
    if (!stream.IsOpen()) {
        std::fprintf(stderr, "library_driver: cannot open %s\n", path);
        return 1;
    }
    Morvex3 arm(&stream);
    Checker checker;
    Bench::Run run;
    run.latencies_ns.resize(static_cast<std::size_t>(exchanges));
    for (long i = 0; i < warmup; ++i) checker.Check(bench_exchange(&arm, operation));
    allocations = 0;
    const std::int64_t cpu_start = Bench::CpuNs();
    const std::int64_t wall_start = Bench::NowNs();
    for (long i = 0; i < exchanges; ++i) {
        const std::int64_t start = Bench::NowNs();
        const float value = bench_exchange(&arm, operation);
        run.latencies_ns[static_cast<std::size_t>(i)] = Bench::NowNs() - start;
        run.errors += checker.Check(value);
    }
    run.wall_ns = Bench::NowNs() - wall_start;
    run.cpu_ns = Bench::CpuNs() - cpu_start;
    run.allocations = allocations;
    Bench::Print(run);
    return 0;
}

int Waiting(long exchanges, Operation operation) {
    Bench::ReplyQueue queue(operation != Operation::Force);
    SerialStream stream(queue.path());
    Morvex3 arm(&stream);
    Checker checker;
    Bench::Run run;
    // Warm-up calls go around bench_exchange, so that callgrind sees only
    // steady-state exchanges (symbols bound, caches warm).
    const bool ok = queue.Run(
        exchanges,
        [&](bool warmup) {
            return warmup ? checker.Check(Perform(arm, operation))
                          : checker.Check(bench_exchange(&arm, operation));
        },
        run);
    if (!ok) return 1;
    run.allocations = allocations;  // counted inside bench_exchange only
    Bench::Print(run);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    Operation operation;
    if (mode == "timed" && argc == 6 && ParseOperation(argv[5], operation)) {
        return Timed(argv[2], std::atol(argv[3]), std::atol(argv[4]), operation);
    }
    if (mode == "waiting" && argc == 4 && ParseOperation(argv[3], operation)) {
        return Waiting(std::atol(argv[2]), operation);
    }
    std::fprintf(stderr,
                 "usage: %s timed PATH EXCHANGES WARMUP OPERATION\n"
                 "       %s waiting EXCHANGES OPERATION\n"
                 "OPERATION: force, torques or kinematics\n",
                 argv[0], argv[0]);
    return 2;
}
