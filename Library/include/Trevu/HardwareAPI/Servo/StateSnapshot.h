// StateSnapshot: the latest cycle of a servo loop, written by that loop's
// thread alone and read by any number of threads (other loops' couplings)
// without locks.
//
// A sequence lock: the writer makes the sequence odd, writes the fields and
// makes it even again; a reader copies the fields between two reads of the
// sequence and keeps the copy when both reads are the same even number. The
// writer never waits. A reader retries only while a write is under way, a few
// hundred nanoseconds, and gives up after kReadAttempts so that a writer
// preempted mid-write cannot hold a real-time reader: it then keeps the copy
// it had. Every field is an atomic, so that a torn copy is a discarded copy
// and never undefined behaviour.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

// One cycle as a coupled loop sees it.
struct Snapshot {
    std::int64_t time_ns = 0;  // CLOCK_MONOTONIC when the reply arrived
    std::uint64_t cycle = 0;   // 0: no cycle yet
    bool running = false;      // false once the loop has stopped
    std::array<double, 3> position{};
    std::array<double, 3> velocity{};
};

class StateSnapshot {
public:
    static constexpr int kReadAttempts = 16;

    StateSnapshot() = default;
    StateSnapshot(const StateSnapshot&) = delete;
    StateSnapshot& operator=(const StateSnapshot&) = delete;

    // Writer side: one thread at a time (the loop thread, or the thread that
    // starts the loop before its thread runs).
    void Publish(const Snapshot& value) {
        const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        time_ns_.store(value.time_ns, std::memory_order_relaxed);
        cycle_.store(value.cycle, std::memory_order_relaxed);
        running_.store(value.running, std::memory_order_relaxed);
        for (std::size_t i = 0; i < 3; ++i) {
            position_[i].store(value.position[i], std::memory_order_relaxed);
            velocity_[i].store(value.velocity[i], std::memory_order_relaxed);
        }
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    // Reader side: any thread. True with a whole copy in `out`; false (and
    // `out` untouched) when every attempt met a write under way.
    bool Read(Snapshot& out) const {
        for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
            const std::uint64_t before = sequence_.load(std::memory_order_acquire);
            if (before & 1U) continue;
            Snapshot copy;
            copy.time_ns = time_ns_.load(std::memory_order_relaxed);
            copy.cycle = cycle_.load(std::memory_order_relaxed);
            copy.running = running_.load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < 3; ++i) {
                copy.position[i] = position_[i].load(std::memory_order_relaxed);
                copy.velocity[i] = velocity_[i].load(std::memory_order_relaxed);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) {
                out = copy;
                return true;
            }
        }
        return false;
    }

private:
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::int64_t> time_ns_{0};
    std::atomic<std::uint64_t> cycle_{0};
    std::atomic<bool> running_{false};
    std::array<std::atomic<double>, 3> position_{};
    std::array<std::atomic<double>, 3> velocity_{};
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
