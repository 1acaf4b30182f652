// The recorder's writer thread: cycles from the loop's queue to MCAP messages.
#include "Trevu/HardwareAPI/Servo/Recorder.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "McapWriter.h"
#include "MonotonicClock.h"
#include "RealtimeThread.h"
#include "RosMessages.h"
#include "Trevu/HardwareAPI/Version.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace {

// How often the writer thread looks at the queue: at 4 kHz, 200 cycles a
// time, far from the queue's capacity. Each wake-up is a timer's interrupt on
// a processor the loop may be using, and each spare time it works in comes
// just before one of the loop's cycles: few of them.
constexpr std::int64_t kWriterPeriodNs = MonotonicClock::kSecondNs / 20;
constexpr std::int64_t kStatsPeriodNs = MonotonicClock::kSecondNs;
// Far more than a period's worth at any rate (200 at 4 kHz), far less than
// the queue holds.
constexpr std::size_t kBehindCycles = Recorder::kQueueCapacity / 16;
constexpr int kWriterNice = 10;
constexpr std::int64_t kChunkNs = static_cast<std::int64_t>(Recorder::kChunkSeconds * 1e9);
// Chunks end between cycles, at this size at most (the writer's own limit,
// further off, never splits a cycle then): a file cut short holds whole cycles.
constexpr std::size_t kChunkBytes = 1u << 20;
// A sealed chunk goes to the file this much at a time: a write of a few
// microseconds.
constexpr std::size_t kFlushBytes = 32u << 10;
// A compressed chunk is compressed as it fills, this much at a time (some
// 20-40 us); its seal compresses only the rest.
constexpr std::size_t kCompressBytes = 16u << 10;

std::int64_t RealtimeNs() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return MonotonicClock::ToNs(now);
}

// The writer works in the loop's spare time: from a sixth of a period after
// a reply on the loop's grid (the loop has sent its force and read the reply)
// for half a period, well before the next exchange, in which the loop sleeps
// for its reply and its processor would otherwise be the writer's. Loops
// slower than the writer wakes are seldom met by chance and are not aimed at.
constexpr std::int64_t SpareFrom(std::int64_t period_ns) { return period_ns / 6; }
constexpr std::int64_t SpareFor(std::int64_t period_ns) { return period_ns / 2; }

bool Aimed(std::int64_t replied_ns, std::int64_t period_ns) {
    return replied_ns > 0 && period_ns > 0 && period_ns <= kWriterPeriodNs;
}

// The first spare time from `earliest_ns` on (`earliest_ns` itself when not aimed).
std::int64_t NextWake(std::int64_t earliest_ns, std::int64_t replied_ns, std::int64_t period_ns) {
    if (!Aimed(replied_ns, period_ns)) return earliest_ns;
    const std::int64_t spare_ns = replied_ns + SpareFrom(period_ns);
    if (earliest_ns <= spare_ns) return spare_ns;
    return spare_ns + (earliest_ns - spare_ns + period_ns - 1) / period_ns * period_ns;
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

Recorder::Recorder(ServoLoop& loop, const Config& config)
    : loop_(loop), config_(config), writer_(new Mcap::Writer) {
    Mcap::Writer::Options options;
    options.profile = "ros2";
    options.library = std::string("TrevuHardwareAPI ") + kLibraryVersion;
    options.compression = config_.compression;
    options.chunk_size = 2 * kChunkBytes;
    writer_->Open(config_.path, options);
    auto channel = [&](const Ros::MessageType& type, const char* topic) {
        const std::uint16_t schema = writer_->AddSchema(type.name, "ros2msg", type.definition);
        const std::uint16_t id = writer_->AddChannel(schema, topic, "cdr");
        sequence_.push_back(0);
        return id;
    };
    pose_ = channel(Ros::kPoseStamped, "/arm/pose");
    twist_ = channel(Ros::kTwistStamped, "/arm/twist");
    wrench_ = channel(Ros::kWrenchStamped, "/arm/wrench");
    if (config_.handle) {
        orientation_ = channel(Ros::kQuaternionStamped, "/handle/orientation");
        buttons_ = channel(Ros::kJoy, "/handle/buttons");
    }
    stats_ = channel(Ros::kDiagnosticArray, "/loop/stats");
    for (const auto& [name, entries] : config_.metadata) writer_->AddMetadata(name, entries);
    bytes_.store(writer_->bytes_written(), std::memory_order_relaxed);
    message_.reserve(512);
}

int Recorder::CurrentCpu() { return ::sched_getcpu(); }

bool Recorder::SupportsCompression(const std::string& compression) {
    return Mcap::Writer::Supports(compression);
}

Recorder::~Recorder() {
    Stop();
    // A recorder that never ran still leaves a whole (empty) file.
    if (!used_ && writer_->IsOpen()) {
        try {
            writer_->Finish();
        } catch (const std::exception&) {
        }
    }
}

void Recorder::Start() {
    std::lock_guard<std::mutex> control(control_mutex_);
    if (Running()) return;
    if (used_) throw std::runtime_error("a recorder records once: its file is finished");
    epoch_offset_ns_ = RealtimeNs() - MonotonicClock::NowNs();
    loop_.AttachRecorder(this);  // throws when the loop has another recorder
    used_ = true;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stop_requested_ = false;
    }
    running_.store(true, std::memory_order_release);
    try {
        RealtimeThread::AsyncSignalsBlocked blocked;
        thread_ = std::thread(&Recorder::Run, this);
    } catch (...) {
        loop_.DetachRecorder(this);
        running_.store(false, std::memory_order_release);
        throw;
    }
}

void Recorder::Stop() {
    std::lock_guard<std::mutex> control(control_mutex_);
    if (!thread_.joinable()) return;
    // No cycle comes in after this: the thread drains what is queued and ends.
    loop_.DetachRecorder(this);
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    thread_.join();
    running_.store(false, std::memory_order_release);
}

std::string Recorder::Error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_;
}

RecorderStats Recorder::GetStats() const {
    RecorderStats stats;
    stats.cycles = cycles_.load(std::memory_order_relaxed);
    stats.dropped = dropped_.load(std::memory_order_relaxed);
    stats.messages = messages_.load(std::memory_order_relaxed);
    stats.chunks = chunks_.load(std::memory_order_relaxed);
    stats.bytes = bytes_.load(std::memory_order_relaxed);
    stats.running = Running();
    return stats;
}

void Recorder::Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (error_.empty()) error_ = what;
}

void Recorder::Run() {
    // Named, so that top and the benchmark can tell its CPU time from the loop's.
    ::pthread_setname_np(::pthread_self(), "trevu-recorder");
    // Background work: below the program's other threads (the loop, when it
    // could not have real-time priority, and its callbacks). On Linux the
    // nice value is the calling thread's own.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWriterNice) != 0) {
        // Keeps the inherited priority: slower to catch up, nothing lost.
    }
    std::int64_t next_stats_ns = MonotonicClock::NowNs() + kStatsPeriodNs;
    std::int64_t chunk_opened_ns = 0;
    bool failed = false;
    // The writer's work comes in small pieces (a cycle's messages, a slice
    // of a chunk to compress or to write), each begun only in the loop's
    // spare time: a piece that ran on when the loop wakes would hold it (a
    // write to the file is not preempted on a kernel without full
    // preemption). What is left waits for the next spare time. A writer that
    // has fallen behind (woken late on a busy machine, say) does all it
    // finds: better a late cycle of the loop's than a dropped one.
    std::int64_t spare_until_ns = std::numeric_limits<std::int64_t>::max();
    auto step = [&](bool last) {
        const bool behind = last || queue_.Size() >= kBehindCycles;
        auto spare = [&] { return behind || MonotonicClock::NowNs() < spare_until_ns; };
        Entry entry;
        while (spare()) {
            if (!failed && writer_->Pending() > 0) {
                writer_->Flush(kFlushBytes);
                continue;
            }
            if (!failed && writer_->Uncompressed() >= kCompressBytes) {
                writer_->Compress(kCompressBytes);
                continue;
            }
            if (!queue_.Pop(entry)) break;
            if (failed) continue;
            if (writer_->ChunkBytes() >= kChunkBytes) writer_->SealChunk();
            if (writer_->ChunkEmpty()) chunk_opened_ns = MonotonicClock::NowNs();
            WriteCycle(entry);
            last_replied_ns_ = entry.replied_ns;
        }
        if (failed || !spare()) return;
        const std::int64_t now_ns = MonotonicClock::NowNs();
        if (last || now_ns >= next_stats_ns) {
            if (loop_.GetStats().cycles > 0) WriteStats();
            next_stats_ns = now_ns + kStatsPeriodNs;
        }
        if (!writer_->ChunkEmpty() && now_ns - chunk_opened_ns >= kChunkNs) writer_->SealChunk();
        if (last) writer_->Finish();
    };
    auto run_step = [&](bool last) {
        try {
            step(last);
        } catch (const std::exception& error) {
            failed = true;
            Fail(error.what());
        }
        chunks_.store(writer_->chunks(), std::memory_order_relaxed);
        messages_.store(writer_->messages(), std::memory_order_relaxed);
        bytes_.store(writer_->bytes_written(), std::memory_order_relaxed);
    };

    // Wakes on time, not up to the default 50 us late: the spare time it aims
    // for is short at high rates.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    const double rate_hz = loop_.config().rate_hz;
    const std::int64_t loop_period_ns = static_cast<std::int64_t>(1e9 / rate_hz);
    // Where the loop's priority lets it, the writer runs beside the loop on
    // its processor (within the processors it was given).
    cpu_set_t allowed;
    const bool may_move = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    int kept_on = -1;
    auto follow_loop = [&] {
        int cpu = loop_.Realtime() ? loop_cpu_.load(std::memory_order_relaxed) : -1;
        if (cpu >= CPU_SETSIZE || (cpu >= 0 && !CPU_ISSET(cpu, &allowed))) cpu = -1;
        if (!may_move || cpu == kept_on) return;
        cpu_set_t set = allowed;
        if (cpu >= 0) {
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
        }
        if (::sched_setaffinity(0, sizeof set, &set) == 0) kept_on = cpu;
    };
    std::unique_lock<std::mutex> lock(wake_mutex_);
    while (!stop_requested_) {
        lock.unlock();
        follow_loop();
        run_step(false);
        // Back at the next spare time while cycles wait, a period of the
        // writer's later otherwise.
        const std::int64_t now_ns = MonotonicClock::NowNs();
        const bool more = queue_.Size() > 0 ||
                          (!failed && (writer_->Pending() > 0 || writer_->Uncompressed() >= kCompressBytes));
        const std::int64_t wake_ns =
            NextWake(more ? now_ns : now_ns + kWriterPeriodNs, last_replied_ns_, loop_period_ns);
        spare_until_ns = Aimed(last_replied_ns_, loop_period_ns) ? wake_ns + SpareFor(loop_period_ns)
                                                                 : std::numeric_limits<std::int64_t>::max();
        lock.lock();
        const std::chrono::steady_clock::time_point wake{std::chrono::nanoseconds(wake_ns)};
        wake_.wait_until(lock, wake, [&] { return stop_requested_; });
    }
    lock.unlock();
    run_step(true);
    if (failed) {
        // Whatever is still queued goes with the failure.
        Entry entry;
        while (queue_.Pop(entry)) {
        }
    }
}

void Recorder::WriteCycle(const Entry& entry) {
    const std::uint64_t log_time = static_cast<std::uint64_t>(entry.replied_ns + epoch_offset_ns_);
    const Ros::Time stamp = Ros::Time::FromNanoseconds(entry.loop_ns);
    auto write = [&](std::uint16_t channel) {
        writer_->Write(channel, ++sequence_[channel], log_time, log_time, message_.data(), message_.size());
    };
    const CycleState& state = entry.state;
    Ros::EncodePoseStamped(message_, stamp, kArmFrameId, state.position);
    write(pose_);
    Ros::EncodeTwistStamped(message_, stamp, kArmFrameId, state.velocity);
    write(twist_);
    Ros::EncodeWrenchStamped(message_, stamp, kArmFrameId, state.force);
    write(wrench_);
    if (config_.handle) {
        Ros::EncodeQuaternionStamped(message_, stamp, kHandleFrameId, state.quaternion);
        write(orientation_);
        Ros::EncodeJoy(message_, stamp, kHandleFrameId, state.buttons, kHandleButtons);
        write(buttons_);
    }
    if (state.has_proxy) {
        // Added with the first proxy: a recording without a mesh has no such topic.
        if (!proxy_added_) {
            const std::uint16_t schema =
                writer_->AddSchema(Ros::kPointStamped.name, "ros2msg", Ros::kPointStamped.definition);
            proxy_ = writer_->AddChannel(schema, "/mesh/proxy", "cdr");
            sequence_.push_back(0);
            proxy_added_ = true;
        }
        Ros::EncodePointStamped(message_, stamp, kArmFrameId, state.proxy);
        write(proxy_);
    }
    cycles_.store(cycles_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Recorder::WriteStats() {
    const Stats stats = loop_.GetStats();
    const std::int64_t now_ns = MonotonicClock::NowNs();
    const std::int64_t started_ns = static_cast<std::int64_t>(stats.started * 1e9);
    Ros::Diagnostic status;
    status.name = "servo loop";
    status.hardware_id = config_.hardware_id;
    status.level = stats.overruns > 0 || stats.nonfinite > 0 ? 1 : 0;
    status.message = loop_.Running() ? "running" : "stopped";
    status.values = {
        {"cycles", std::to_string(stats.cycles)},
        {"rate_hz", Number(stats.rate_hz)},
        {"overruns", std::to_string(stats.overruns)},
        {"latency_p50_us", Number(stats.latency_p50_us)},
        {"latency_p99_us", Number(stats.latency_p99_us)},
        {"latency_max_us", Number(stats.latency_max_us)},
        {"late_replies", std::to_string(stats.resyncs)},
        {"nonfinite", std::to_string(stats.nonfinite)},
        {"dropped", std::to_string(dropped_.load(std::memory_order_relaxed))},
    };
    Ros::EncodeDiagnosticArray(message_, Ros::Time::FromNanoseconds(now_ns - started_ns), kArmFrameId,
                               status);
    const std::uint64_t log_time = static_cast<std::uint64_t>(now_ns + epoch_offset_ns_);
    writer_->Write(stats_, ++sequence_[stats_], log_time, log_time, message_.data(), message_.size());
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
