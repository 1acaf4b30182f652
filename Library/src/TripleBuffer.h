// TripleBuffer: hands whole values from one writer thread to one reader thread
// without locks and without either side ever waiting for the other.
//
// Three slots: the writer fills its back slot and publishes it with one atomic
// exchange against the middle slot; the reader takes the middle slot with one
// exchange when a fresh value is there and reads its front slot at leisure.
// A value is seen whole or not at all; values published between two reads are
// skipped (only the latest counts). T must be copyable without allocating for
// the real-time side to stay allocation-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

template <typename T>
class TripleBuffer {
public:
    TripleBuffer() = default;
    explicit TripleBuffer(const T& initial) : slots_{initial, initial, initial} {}

    TripleBuffer(const TripleBuffer&) = delete;
    TripleBuffer& operator=(const TripleBuffer&) = delete;

    // Writer side (one thread at a time).
    T& Back() { return slots_[back_]; }
    void Publish() {
        back_ =
            middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel) & kIndex;
    }

    // Reader side (one thread at a time). True when a newer value was taken.
    bool Refresh() {
        if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0) return false;
        front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
        return true;
    }
    const T& Front() const { return slots_[front_]; }

private:
    static constexpr std::uint8_t kIndex = 0x03;
    static constexpr std::uint8_t kFresh = 0x04;

    T slots_[3]{};
    std::uint8_t back_ = 0;                // the writer's
    std::atomic<std::uint8_t> middle_{1};  // index, and kFresh when unread
    std::uint8_t front_ = 2;               // the reader's
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
