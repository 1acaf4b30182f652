// TripleBuffer: whole values from one writer thread to one reader thread, the
// latest only, neither side waiting (this test binary also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "../../Library/src/TripleBuffer.h"

namespace {

using Trevu::HardwareAPI::Servo::TripleBuffer;

// A value that a torn copy would show: every word is the same number.
struct Block {
    std::array<std::uint64_t, 32> words{};

    static Block Of(std::uint64_t n) {
        Block block;
        block.words.fill(n);
        return block;
    }
    bool Whole() const {
        return std::all_of(words.begin(), words.end(), [this](std::uint64_t w) { return w == words[0]; });
    }
};

TEST(TripleBuffer, ReaderSeesNothingNewUntilTheWriterPublishes) {
    TripleBuffer<int> buffer(7);
    EXPECT_FALSE(buffer.Refresh());
    EXPECT_EQ(buffer.Front(), 7);
    buffer.Back() = 8;  // written, not published
    EXPECT_FALSE(buffer.Refresh());
    EXPECT_EQ(buffer.Front(), 7);
    buffer.Publish();
    EXPECT_TRUE(buffer.Refresh());
    EXPECT_EQ(buffer.Front(), 8);
    // Taken once: the value stays, and nothing counts as new.
    EXPECT_FALSE(buffer.Refresh());
    EXPECT_EQ(buffer.Front(), 8);
}

TEST(TripleBuffer, OnlyTheLatestOfManyPublishedValuesIsTaken) {
    TripleBuffer<int> buffer;
    for (int value = 1; value <= 5; ++value) {
        buffer.Back() = value;
        buffer.Publish();
    }
    EXPECT_TRUE(buffer.Refresh());
    EXPECT_EQ(buffer.Front(), 5);
    EXPECT_FALSE(buffer.Refresh());
}

TEST(TripleBuffer, WriterNeverWritesIntoTheSlotTheReaderHolds) {
    TripleBuffer<int> buffer;
    buffer.Back() = 1;
    buffer.Publish();
    ASSERT_TRUE(buffer.Refresh());
    // However often the writer publishes meanwhile, the reader's value stays
    // until it refreshes.
    for (int value = 2; value < 50; ++value) {
        buffer.Back() = value;
        buffer.Publish();
        EXPECT_EQ(buffer.Front(), 1);
    }
    EXPECT_TRUE(buffer.Refresh());
    EXPECT_EQ(buffer.Front(), 49);
}

TEST(TripleBuffer, ConcurrentReaderSeesWholeValuesInOrder) {
    TripleBuffer<Block> buffer;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> taken{0};
    std::uint64_t torn = 0;
    std::uint64_t backwards = 0;
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done.load(std::memory_order_acquire)) {
            if (!buffer.Refresh()) continue;
            const Block& block = buffer.Front();
            if (!block.Whole()) ++torn;
            if (block.words[0] <= last) ++backwards;  // every refresh takes a newer value
            last = block.words[0];
            taken.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The writer goes on until the reader has taken many values while it
    // wrote, however late the reader was started on a busy machine.
    std::uint64_t n = 0;
    while (n < 100000 || taken.load(std::memory_order_relaxed) < 1000) {
        ++n;
        buffer.Back() = Block::Of(n);
        buffer.Publish();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(backwards, 0u);
    // After the writer's last publication, the reader gets that one.
    buffer.Refresh();
    EXPECT_EQ(buffer.Front().words[0], n);
    EXPECT_TRUE(buffer.Front().Whole());
}

}  // namespace
