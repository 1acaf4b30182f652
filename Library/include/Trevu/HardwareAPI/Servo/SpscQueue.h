// SpscQueue: a bounded queue from one producer thread to one consumer thread,
// without locks and without either side ever waiting for the other.
//
// A ring of Capacity slots and two counters: the producer alone advances
// `tail`, the consumer alone advances `head`. A push into a full queue fails
// (the caller counts it); nothing is ever overwritten. T must be copyable
// without allocating for the producer to stay allocation-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

template <typename T, std::size_t Capacity>
class SpscQueue {
    static_assert(Capacity > 0, "a queue holds at least one value");

public:
    SpscQueue() = default;
    SpscQueue(const SpscQueue&) = delete;
    SpscQueue& operator=(const SpscQueue&) = delete;

    static constexpr std::size_t capacity() { return Capacity; }

    // Producer side (one thread at a time). False when the queue is full.
    bool Push(const T& value) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= Capacity) return false;
        slots_[tail % Capacity] = value;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer side (one thread at a time). False when the queue is empty.
    bool Pop(T& value) {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        value = slots_[head % Capacity];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Either side: a snapshot, exact only while the other side is idle.
    std::size_t Size() const {
        return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) -
                                        head_.load(std::memory_order_acquire));
    }

private:
    T slots_[Capacity]{};
    alignas(64) std::atomic<std::uint64_t> head_{0};  // the consumer's
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // the producer's
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
