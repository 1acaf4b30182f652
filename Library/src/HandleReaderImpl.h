// HandleReader::Impl: the reader's private state and its thread's work (see
// HandleReader.h for who touches what).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "DeviceWorker.h"
#include "Trevu/HardwareAPI/Servo/HandleReader.h"
#include "Trevu/HardwareAPI/Servo/SpscQueue.h"
#include "TripleBuffer.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

class HandleReader::Impl {
public:
    Impl(Devices::Handle& handle, const Config& config);
    ~Impl();

    void Start();
    void Stop();
    HandleReading Latest();
    HandleReaderStats GetStats() const;

    enum class Outcome { kReading, kRejected, kSilent, kStopped, kFailed };

    void Run();
    // One request and its answer, which must begin by `deadline_ns`.
    Outcome Exchange(std::int64_t deadline_ns, HandleReading& reading);
    // How the answer_length_ bytes in hand fit, without waiting (Settle's).
    AnswerFit FitInHand(HandleReading& reading) const;
    // What the bytes in hand make of the form in use (or, in auto mode, of
    // either form; the first whole answer of exactly one form decides it).
    AnswerFit Fit(std::size_t length, HandleReading& reading, std::int64_t deadline_ns);
    void Publish(const HandleReading& reading);
    // Reads what is still on its way once the reader stops, so that the
    // handle's own methods start from a quiet port: the answer in flight
    // whole (its form tells its length, however slowly its bytes come),
    // then until the port has been quiet for a while; within one reply
    // timeout.
    void Settle();
    // MidwayBetweenLoopCycles with the cycle the loop noted last.
    std::int64_t BetweenLoopCycles(std::int64_t when) const;

    Devices::Handle& handle_;
    const Config config_;
    const std::int64_t period_ns_;
    const std::int64_t reply_timeout_ns_;
    const std::int64_t give_up_ns_;
    // The thread, its wake-up (which Stop makes readable to end a wait for
    // an answer), the handle's device from Start until the thread ends, the
    // error.
    DeviceWorker worker_{"could not create the handle reader's event descriptors"};
    int event_fd_ = -1;

    std::atomic<HandleForm> form_{HandleForm::kAuto};
    std::uint8_t answer_[Devices::Device::kBufferSize] = {};  // the reader thread's
    std::size_t answer_length_ = 0;                           // the reader thread's: bytes in answer_
    // The reader thread's: a request was written whose answer has not been
    // read whole (nor found not to fit).
    bool in_flight_ = false;
    // The reader thread's: the longest pause between two parts of the
    // latest answer that came in parts (ns).
    std::int64_t pace_ns_ = 0;
    std::uint8_t last_buttons_ = 0;  // the reader thread's

    TripleBuffer<HandleReading> loop_view_;
    std::mutex latest_mutex_;  // the consumer side of latest_
    TripleBuffer<HandleReading> latest_;
    SpscQueue<ButtonEvent, kButtonEventCapacity> events_;

    std::atomic<bool> live_{false};
    std::atomic<std::int64_t> loop_period_ns_{0};
    std::atomic<std::int64_t> loop_sent_ns_{0};

    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> readings_{0};
    std::atomic<std::uint64_t> rejected_{0};
    std::atomic<std::uint64_t> stray_{0};
    std::atomic<std::uint64_t> events_queued_{0};
    std::atomic<std::uint64_t> events_dropped_{0};
    std::atomic<std::uint64_t> late_replies_{0};
    std::atomic<std::int64_t> first_reading_ns_{0};
    std::atomic<std::int64_t> last_reading_ns_{0};
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
