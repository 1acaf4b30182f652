// StateSnapshot: the latest cycle of a loop for any number of readers, as a
// sequence lock that never makes the writer wait (this test binary also runs
// under ThreadSanitizer; readers on several threads: effects_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "Trevu/HardwareAPI/Servo/StateSnapshot.h"

namespace {

using Trevu::HardwareAPI::Servo::Snapshot;
using Trevu::HardwareAPI::Servo::StateSnapshot;

// Every field is derived from n, so a reader can rebuild the expected cycle from seen.cycle alone
// and spot fields mixed from two cycles. For n = 3: time_ns 3000, position {3, 6, 9}, velocity
// {-3, -6, -9}.
Snapshot CycleNumber(std::uint64_t n, bool running = true) {
    const double value = static_cast<double>(n);
    Snapshot cycle;
    cycle.time_ns = static_cast<std::int64_t>(n) * 1000;
    cycle.cycle = n;
    cycle.running = running;
    cycle.position = {value, 2 * value, 3 * value};
    cycle.velocity = {-value, -2 * value, -3 * value};
    return cycle;
}

void ExpectSame(const Snapshot& got, const Snapshot& want) {
    EXPECT_EQ(got.time_ns, want.time_ns);
    EXPECT_EQ(got.cycle, want.cycle);
    EXPECT_EQ(got.running, want.running);
    EXPECT_EQ(got.position, want.position);
    EXPECT_EQ(got.velocity, want.velocity);
}

TEST(StateSnapshot, FreshSnapshotReadsNoCycleAndNotRunning) {
    StateSnapshot snapshot;
    // seen starts as cycle 99, so matching Snapshot{} proves Read overwrote every field rather
    // than leaving it.
    Snapshot seen = CycleNumber(99);
    ASSERT_TRUE(snapshot.Read(seen));
    ExpectSame(seen, Snapshot{});
}

TEST(StateSnapshot, ReadReturnsTheLastPublishedCycleWhole) {
    StateSnapshot snapshot;
    snapshot.Publish(CycleNumber(1));
    snapshot.Publish(CycleNumber(2));
    Snapshot seen;
    ASSERT_TRUE(snapshot.Read(seen));
    ExpectSame(seen, CycleNumber(2));
    // A stop publishes the last cycle again with running false.
    snapshot.Publish(CycleNumber(2, false));
    ASSERT_TRUE(snapshot.Read(seen));
    ExpectSame(seen, CycleNumber(2, false));
}

TEST(StateSnapshot, ConcurrentReaderNeverSeesAnOlderCycleThanBefore) {
    StateSnapshot snapshot;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    // torn and older are written only by the reader thread and read after join, which orders them,
    // so plain integers do.
    std::uint64_t torn = 0;
    std::uint64_t older = 0;
    snapshot.Publish(CycleNumber(0));
    std::thread reader([&] {
        std::uint64_t last = 0;
        Snapshot seen;
        while (!done.load(std::memory_order_acquire)) {
            if (!snapshot.Read(seen)) continue;  // gave up on a write under way: allowed
            const Snapshot want = CycleNumber(seen.cycle);
            if (seen.time_ns != want.time_ns || seen.position != want.position ||
                seen.velocity != want.velocity || !seen.running) {
                ++torn;
            }
            // Cycles are published in rising order, so one smaller than the last read is stale.
            if (seen.cycle < last) ++older;
            last = seen.cycle;
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::uint64_t n = 0;
    while (n < 100000 || reads.load(std::memory_order_relaxed) < 1000) snapshot.Publish(CycleNumber(++n));
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(older, 0u);
    Snapshot last;
    // With the writer finished, no write is under way, so this Read must succeed and give the last
    // cycle n.
    ASSERT_TRUE(snapshot.Read(last));
    ExpectSame(last, CycleNumber(n));
}

}  // namespace
