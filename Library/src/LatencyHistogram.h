// LatencyHistogram: a fixed histogram of durations that one thread fills and
// others read, for percentiles without storing samples or allocating.
//
// Bins are 1 us wide below 2 ms, 50 us wide below 100 ms and 10 ms wide below
// 10 s; longer durations share one last bin. The maximum is kept exactly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

class LatencyHistogram {
public:
    // Writer side (one thread).
    void Add(std::int64_t nanoseconds);
    // Not while the writer adds.
    void Reset();

    // Readers: the duration below which the fraction q (0..1) of the samples
    // lie, in microseconds (the upper edge of its bin); 0 without samples.
    double PercentileUs(double q) const;
    double MaxUs() const { return static_cast<double>(max_ns_.load(std::memory_order_relaxed)) / 1000.0; }
    std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

private:
    static constexpr std::int64_t kFineEndUs = 2000, kFineWidthUs = 1;
    static constexpr std::int64_t kMiddleEndUs = 100000, kMiddleWidthUs = 50;
    static constexpr std::int64_t kCoarseEndUs = 10000000, kCoarseWidthUs = 10000;
    static constexpr std::size_t kBins = kFineEndUs / kFineWidthUs +
                                         (kMiddleEndUs - kFineEndUs) / kMiddleWidthUs +
                                         (kCoarseEndUs - kMiddleEndUs) / kCoarseWidthUs + 1;

    static std::size_t BinOf(std::int64_t microseconds);
    static double UpperEdgeUs(std::size_t bin);

    std::array<std::atomic<std::uint32_t>, kBins> bins_{};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::int64_t> max_ns_{0};
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
