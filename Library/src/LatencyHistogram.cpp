// LatencyHistogram: binning and percentiles.
#include "LatencyHistogram.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

// Bin layout: fine = 2000 bins, middle = (100000 − 2000) / 50 = 1960, coarse = (10000000 − 100000)
// / 10000 = 990, plus one overflow bin, 4951 in all. Example: 2075 us falls in bin 2000 + 75 / 50
// = 2001. A negative value counts as 0 us, and 10 s or more goes to bin 4950.
std::size_t LatencyHistogram::BinOf(std::int64_t us) {
    if (us < 0) us = 0;
    constexpr std::size_t fine = kFineEndUs / kFineWidthUs;
    constexpr std::size_t middle = (kMiddleEndUs - kFineEndUs) / kMiddleWidthUs;
    if (us < kFineEndUs) return static_cast<std::size_t>(us / kFineWidthUs);
    if (us < kMiddleEndUs) return fine + static_cast<std::size_t>((us - kFineEndUs) / kMiddleWidthUs);
    if (us < kCoarseEndUs) {
        return fine + middle + static_cast<std::size_t>((us - kMiddleEndUs) / kCoarseWidthUs);
    }
    return kBins - 1;
}

// Inverse of BinOf. Example: bin 2001 has upper edge 2000 + 2 × 50 = 2100 us. PercentileUs never
// asks this for the last bin, since that bin has no fixed upper edge.
double LatencyHistogram::UpperEdgeUs(std::size_t bin) {
    constexpr std::size_t fine = kFineEndUs / kFineWidthUs;
    constexpr std::size_t middle = (kMiddleEndUs - kFineEndUs) / kMiddleWidthUs;
    if (bin < fine) return static_cast<double>((bin + 1) * kFineWidthUs);
    if (bin < fine + middle) return static_cast<double>(kFineEndUs + (bin - fine + 1) * kMiddleWidthUs);
    return static_cast<double>(kMiddleEndUs + (bin - fine - middle + 1) * kCoarseWidthUs);
}

// The integer division truncates, so 1999 ns lands in the 1 us bin [1, 2).
void LatencyHistogram::Add(std::int64_t nanoseconds) {
    auto& bin = bins_[BinOf(nanoseconds / 1000)];
    // One writer: a plain load and store are enough, the atomics are for readers.
    bin.store(bin.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // With one writer, this compare and store cannot lose a larger value.
    if (nanoseconds > max_ns_.load(std::memory_order_relaxed)) {
        max_ns_.store(nanoseconds, std::memory_order_relaxed);
    }
}

void LatencyHistogram::Reset() {
    for (auto& bin : bins_) bin.store(0, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    max_ns_.store(0, std::memory_order_relaxed);
}

double LatencyHistogram::PercentileUs(double q) const {
    // Counted from the bins themselves, so a sample added meanwhile cannot
    // push the rank past the last bin.
    std::uint64_t total = 0;
    for (const auto& bin : bins_) total += bin.load(std::memory_order_relaxed);
    if (total == 0) return 0.0;
    if (q < 0.0) q = 0.0;
    if (q > 1.0) q = 1.0;
    // Nearest-rank rounding. Example: q = 0.5 with 7 samples gives rank 4, the fourth smallest
    // sample. Rank 0 (for example q = 0) is raised to 1, the smallest sample.
    std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(total) + 0.5);
    if (rank < 1) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBins; ++i) {
        seen += bins_[i].load(std::memory_order_relaxed);
        if (seen >= rank) return i == kBins - 1 ? MaxUs() : UpperEdgeUs(i);
    }
    // Reached only when this second pass counts fewer samples than the first did, for example
    // after a Reset between the two passes.
    return MaxUs();
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
