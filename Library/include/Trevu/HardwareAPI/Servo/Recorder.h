// Recorder: streams a servo loop's cycles to an MCAP file (profile "ros2",
// ROS 2 messages in CDR) that robotics viewers open, for as long as it runs,
// in constant memory.
//
// Who touches what:
// - The loop thread hands each cycle to Offer: one push into a lock-free
//   queue of fixed size (no allocation, no lock, no file I/O); a full queue
//   drops the cycle and counts it.
// - The recorder's own thread empties the queue, encodes the messages, closes
//   a chunk at least every kChunkSeconds (so a file cut short by a killed
//   process reads up to its last whole chunk), and once a second writes the
//   loop's statistics. It keeps out of the loop's exchanges: it works in the
//   loop's spare time (from a sixth of a period after a reply, in small
//   pieces: a cycle, a slice of a chunk to compress or to write), and while
//   the loop runs at real-time priority it runs on the loop's processor,
//   where it takes only what the loop leaves and never the other processor
//   that the device's side of the exchange (a driver, a simulator) needs.
// - The controlling thread starts and stops it and reads GetStats and Error.
//
// Topics: /arm/pose, /arm/twist, /arm/wrench every cycle; with the handle
// /handle/orientation and /handle/buttons every cycle; /mesh/proxy in each
// cycle a Mesh acted in (CycleState::proxy; its channel comes with the first);
// /loop/stats once a second. Header stamps count the loop's time (since its start, as in the
// recording); log and publish times are nanoseconds since the epoch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Trevu/HardwareAPI/Servo/ServoLoop.h"
#include "Trevu/HardwareAPI/Servo/SpscQueue.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace Mcap {
class Writer;
}

// The frame of the arm's positions, velocities and forces (docs/FRAMES.md).
inline constexpr const char* kArmFrameId = "morvex3_base";
// The frame of the handle's orientation.
inline constexpr const char* kHandleFrameId = "handle";

struct RecorderStats {
    std::uint64_t cycles = 0;    // cycles written
    std::uint64_t dropped = 0;   // cycles that found the queue full
    std::uint64_t messages = 0;  // messages written, all topics
    std::uint64_t chunks = 0;    // chunks closed
    std::uint64_t bytes = 0;     // bytes in the file so far
    bool running = false;
};

class Recorder {
public:
    // How long the loop may run ahead of the writer: at 4 kHz, 4 s.
    static constexpr std::size_t kQueueCapacity = 16384;
    static constexpr double kChunkSeconds = 0.5;
    static constexpr std::size_t kHandleButtons = 3;

    struct Config {
        std::string path;
        bool handle = false;      // write the handle's topics
        std::string hardware_id;  // the device named in /loop/stats
        std::string compression;  // of the chunks: "", "zstd" or "lz4" (where SupportsCompression)
        // Metadata records (name, entries), written first.
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> metadata;
    };

    // Creates the file (std::runtime_error when it cannot) and writes its
    // schemas, channels and metadata. The loop must outlive the recorder.
    // The queue makes a recorder large (about 2 MB): keep it on the heap.
    Recorder(ServoLoop& loop, const Config& config);
    // Stops (and finishes the file) if it runs.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // True for "" and for the chunk compressions this build has.
    static bool SupportsCompression(const std::string& compression);

    // Starts the writer thread and takes the loop's cycles from its next one.
    // std::runtime_error when the loop has another recorder, or when this one
    // has already run (a file holds one recording).
    void Start();
    // Lets go of the loop, writes what the queue holds, finishes the file
    // (summary and index) and ends the thread. Harmless when not running.
    void Stop();
    bool Running() const { return running_.load(std::memory_order_acquire); }
    // Why writing failed (the file then ends at its last whole chunk); empty otherwise.
    std::string Error() const;
    RecorderStats GetStats() const;

    // The loop thread's: one cycle, `replied_ns` on the monotonic clock and
    // `loop_ns` since the loop's start.
    void Offer(const CycleState& state, std::int64_t replied_ns, std::int64_t loop_ns) {
        loop_cpu_.store(CurrentCpu(), std::memory_order_relaxed);
        if (!queue_.Push(Entry{state, replied_ns, loop_ns})) {
            dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }

private:
    struct Entry {
        CycleState state;
        std::int64_t replied_ns = 0;
        std::int64_t loop_ns = 0;
    };

    void Run();
    // The processor the calling thread runs on (-1 when unknown).
    static int CurrentCpu();
    void WriteCycle(const Entry& entry);
    void WriteStats();
    void Fail(const std::string& what);

    ServoLoop& loop_;
    const Config config_;
    std::unique_ptr<Mcap::Writer> writer_;  // the writer thread's while it runs
    std::uint16_t pose_ = 0, twist_ = 0, wrench_ = 0, orientation_ = 0, buttons_ = 0, stats_ = 0;
    std::uint16_t proxy_ = 0;
    bool proxy_added_ = false;             // the writer thread's: /mesh/proxy has its channel
    std::vector<std::uint32_t> sequence_;  // per channel
    std::vector<std::uint8_t> message_;    // the message being encoded
    std::int64_t epoch_offset_ns_ = 0;     // CLOCK_REALTIME minus CLOCK_MONOTONIC, at Start

    SpscQueue<Entry, kQueueCapacity> queue_;
    std::thread thread_;
    std::mutex control_mutex_;  // Start and Stop
    mutable std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;  // under wake_mutex_
    bool used_ = false;            // under control_mutex_
    std::atomic<bool> running_{false};
    mutable std::mutex error_mutex_;
    std::string error_;

    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<int> loop_cpu_{-1};     // where the loop thread ran its last cycle
    std::int64_t last_replied_ns_ = 0;  // the writer thread's: the last cycle's reply
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::uint64_t> chunks_{0};
    std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
