// ServoLoop: drives one arm at a fixed rate from a thread of its own, summing
// haptic effects into the force of every cycle.
//
// Who touches what:
// - The loop thread alone talks to the arm while the loop runs (Start claims
//   the arm's device, IO::PortClaim, so no second loop can take it, and
//   Owns() lets callers refuse other calls on it). It reads the newest whole
//   Parameters at the top of each cycle, and writes the cycle's state, the
//   statistics, the recording and, when it stops on a failure, the error
//   text. It allocates nothing, takes no lock (it tries one, never waiting,
//   to take back signals in the cycles' spare time a few times a second:
//   SignalGuard::Rearm) and never waits for anything but its reply (which
//   Stop can cut short through an eventfd; the same descriptor written by a
//   forked child, which shares it, is emptied and ignored) and its deadline.
// - A signal that ends or stops the process, or a crash, runs SignalGuard's
//   handler on whatever thread takes it: it writes the zero-force request
//   itself, after any write of the loop in flight, and holds the loop's
//   writes meanwhile. Start installs it before it returns.
// - Any other thread (the controlling thread) starts and stops the loop,
//   publishes parameters with Update (edits of a spare copy, published with
//   one atomic exchange), feeds the watchdog and reads State, GetStats and
//   GetRecording. The locks those calls take are never taken by the loop thread.
// - Any thread, other loops' threads among them (Coupling), reads the latest
//   cycle's position and velocity from CycleSnapshot(), a sequence lock that
//   the loop thread writes once a cycle and that readers never make it wait
//   for. The effects' memories (EffectMemory) are the loop thread's alone.
// - A HandleReader given with SetHandleReader runs on its own thread; the
//   loop thread takes its latest reading, lock-free, at each cycle.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"
#include "Trevu/HardwareAPI/Servo/Effects.h"
#include "Trevu/HardwareAPI/Servo/HandleReader.h"
#include "Trevu/HardwareAPI/Servo/LatencyHistogram.h"
#include "Trevu/HardwareAPI/Servo/RemoteCoupling.h"
#include "Trevu/HardwareAPI/Servo/RemoteLink.h"
#include "Trevu/HardwareAPI/Servo/SignalGuard.h"
#include "Trevu/HardwareAPI/Servo/StateSnapshot.h"
#include "Trevu/HardwareAPI/Servo/TripleBuffer.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

class Recorder;

constexpr std::size_t kMaxEffects = 32;
constexpr double kDefaultMaxForce = 10.0;     // newtons
constexpr double kWatchdogFadeSeconds = 0.1;  // from full force to none, and back
constexpr double kDefaultReplyTimeout = 0.1;  // seconds
constexpr double kDefaultGiveUpAfter = 1.0;   // seconds (at least the reply timeout)

// Everything that decides a cycle's force, published as one whole set.
struct Parameters {
    Vector3 force{};                      // added to the effects as it is
    double max_force = kDefaultMaxForce;  // limit of the force's norm, newtons
    // Seconds without Feed after which forces fade to zero; 0 = no watchdog.
    double watchdog = 0.0;
    std::array<Effect, kMaxEffects> effects{};
    std::size_t effect_count = 0;
    // The clutch of each effect: kNoClutch (always on), or the handle button
    // (bit 0 to 2) that must be held for the effect to act. Switched between
    // two cycles: the force changes by that effect's own force, nothing more.
    std::array<std::int8_t, kMaxEffects> clutch = AllOff();

    static constexpr std::int8_t kNoClutch = -1;
    static constexpr std::array<std::int8_t, kMaxEffects> AllOff() {
        std::array<std::int8_t, kMaxEffects> none{};
        for (auto& button : none) button = kNoClutch;
        return none;
    }
};

using Vector3f = std::array<float, 3>;

// One cycle as the loop saw it.
struct CycleState {
    double time = 0.0;        // seconds since Start, when the reply arrived
    std::uint64_t cycle = 0;  // cycles completed; 0 before the first
    Vector3f position{};
    Vector3f velocity{};
    // The force computed from this position and velocity: the next request's.
    Vector3f force{};
    // With a handle reader: its latest reading when the cycle ran. buttons
    // are those the clutches saw: none while the reading is older than the
    // reader's reply timeout, or when the handle's form carries none.
    bool has_handle = false;
    bool has_buttons = false;
    std::array<float, 4> quaternion{};  // w, x, y, z
    std::uint8_t buttons = 0;
    // With a Mesh acting in this cycle: the first one's proxy, where a
    // viewer draws the point that touches the surface.
    bool has_proxy = false;
    Vector3f proxy{};
};

struct Stats {
    std::uint64_t cycles = 0;
    double rate_hz = 0.0;         // achieved, over the cycles so far
    std::uint64_t overruns = 0;   // cycles that ended after the next one's deadline
    double latency_p50_us = 0.0;  // request written to reply read
    double latency_p99_us = 0.0;
    double latency_max_us = 0.0;
    std::uint64_t nonfinite = 0;  // cycles whose force or state was not finite (zero was sent)
    // Cycles that found bytes nobody had asked for waiting in the port (a
    // reply the device sent on its own, the rest of a late one) and dropped
    // them, so that the cycle read the reply to its own request.
    std::uint64_t resyncs = 0;
    // Replies later than the reply timeout that the loop rode through (zero
    // force sent meanwhile, the force faded back in after), and the longest
    // of their waits from request to reply (s; 0 without one).
    std::uint64_t late_replies = 0;
    double longest_wait = 0.0;
    bool realtime = false;          // the loop thread runs at SCHED_FIFO priority
    bool cpu_latency_held = false;  // the CPUs are kept out of deep idle states
    // When this run's cycles began, on the monotonic clock (s); 0 before the
    // first start. CycleState's and the recording's times count from it.
    double started = 0.0;
    // With a remote link: its samples, the fade and the passivity layer.
    bool remote = false;
    RemoteStats remote_stats;
};

// The recorded cycles, oldest first: time, and three values per cycle for
// position, velocity and force.
struct Recording {
    std::vector<double> time;
    std::vector<float> position, velocity, force;
    // With a handle reader: four values per cycle (w, x, y, z) and the
    // buttons of each cycle (as in CycleState).
    std::vector<float> quaternion;
    std::vector<std::uint8_t> buttons;
    // Three values per cycle: the proxy of CycleState, NaN in a cycle
    // without one.
    std::vector<float> proxy;
};

class ServoLoop {
public:
    struct Config {
        double rate_hz = 1000.0;
        double record_seconds = 10.0;  // how much the recording holds
        bool realtime = true;          // try SCHED_FIFO (falls back quietly)
        int priority = 80;             // its SCHED_FIFO priority
        // While the loop runs, ask the kernel to keep every CPU out of idle
        // states that are slow to leave (/dev/cpu_dma_latency at 0, where the
        // process may write it; quietly without otherwise). A CPU woken from
        // deep idle adds tens of microseconds to a reply, and more on a
        // virtual machine; the cost is the power that idle CPUs would save.
        bool hold_cpu_latency = true;
        // Seconds a cycle waits for its reply before the loop stops with an
        // error (zero force sent, the port left clean or marked failed).
        // Short, unlike the documented calls' 5 s: the last force stays on
        // for that long. Long enough for a USB hiccup of a few milliseconds.
        double reply_timeout = kDefaultReplyTimeout;
        // Seconds of silence after which the loop gives up on the device and
        // stops with an error; from reply_timeout to 60. Until then a late
        // reply is a hiccup: the loop writes a zero-force request at once,
        // waits on, takes the newest reply once the device answers (never a
        // stale one for a fresh one) and fades the force back in, as the
        // watchdog does. Unset: kDefaultGiveUpAfter, or reply_timeout when
        // that is longer. Equal to reply_timeout: no riding through.
        std::optional<double> give_up_after;
    };

    // The arm (and its stream) must outlive the loop. Throws
    // std::invalid_argument for a rate or recording length out of range.
    explicit ServoLoop(Devices::Morvex3& arm, const Config& config);
    explicit ServoLoop(Devices::Morvex3& arm) : ServoLoop(arm, Config{}) {}
    // Stops the loop (zero force) if it runs.
    ~ServoLoop();
    ServoLoop(const ServoLoop&) = delete;
    ServoLoop& operator=(const ServoLoop&) = delete;

    // Starts the loop thread. Throws std::runtime_error when the loop already
    // runs, the arm's port is not open, or another loop drives that port.
    void Start();
    // Ends the loop with one exchange of zero force, and waits for its thread:
    // within about one reply timeout, also when the device has fallen silent
    // (a cycle waiting for its reply is cut short). Harmless when the loop is
    // not running.
    void Stop();
    // False once stopped, also when the loop stopped on a device failure.
    bool Running() const { return running_.load(std::memory_order_acquire); }
    // Why the loop stopped on its own; empty otherwise.
    std::string Error() const;

    // Edits a copy of the current parameters and publishes it whole: the loop
    // sees either all of the edit or none of it. Works stopped or running.
    template <typename Edit>
    void Update(Edit&& edit) {
        std::lock_guard<std::mutex> lock(writer_mutex_);
        edit(latest_);
        parameters_.Back() = latest_;
        parameters_.Publish();
    }
    Parameters GetParameters() const {
        std::lock_guard<std::mutex> lock(writer_mutex_);
        return latest_;
    }
    // Tells the watchdog that the controlling program is alive.
    void Feed();

    CycleState GetState();
    Stats GetStats() const;
    // Starts the statistics afresh (cycles, achieved rate, overruns,
    // latencies, non-finite forces): a running loop clears them itself
    // between two cycles and counts from its next cycle, so that a program
    // can measure the loop once it has settled. Never makes the loop wait.
    void ResetStats();
    // The cycles of the last `seconds` (all that the recording holds when
    // seconds is negative).
    Recording GetRecording(double seconds) const;

    // The latest cycle for any number of readers on any threads (see
    // StateSnapshot.h): what a Coupling of another loop reads. It lives as
    // long as this loop.
    const StateSnapshot& CycleSnapshot() const { return snapshot_; }

    const Config& config() const { return config_; }
    Devices::Morvex3& arm() const { return arm_; }
    // The give-up time in force (Config::give_up_after, or its default), s.
    double give_up_after() const { return static_cast<double>(give_up_ns_) / 1e9; }

    // The link through which the loop publishes its arm's state every cycle
    // and a RemoteCoupling reads the remote arm's; nullptr for none. Set
    // while stopped (std::runtime_error while running): the loop thread
    // reads it from Start on.
    void SetRemote(std::shared_ptr<RemoteLink> link);
    const std::shared_ptr<RemoteLink>& Remote() const { return remote_; }
    // The handle whose latest reading each cycle takes (null: none). Set
    // while the loop is stopped (std::runtime_error otherwise); the reader
    // must outlive the loop, and runs (or not) on its own.
    void SetHandleReader(HandleReader* reader);
    HandleReader* handle_reader() const { return handle_reader_; }

    // The recorder that each cycle is offered to (Recorder.h), from the next
    // cycle on; stopped or running. std::runtime_error when another one is
    // attached. Detach returns once the loop thread no longer uses it.
    void AttachRecorder(Recorder* recorder);
    void DetachRecorder(Recorder* recorder);

    // True while a running loop drives the device of this stream (through
    // this stream or another one on the same device).
    static bool Owns(const IO::SerialStream* stream);

    // The deadline after `deadline_ns` for a cycle that ended at `now_ns`:
    // one period on, on a fixed grid. Cycles that a stall of up to
    // kLongestCatchUpNs kept back stay due (they run back to back); after a
    // longer stall the grid moves on to the last deadline already passed.
    static constexpr std::int64_t kLongestCatchUpNs = 20000000;
    static std::int64_t NextDeadline(std::int64_t deadline_ns, std::int64_t now_ns, std::int64_t period_ns);

private:
    struct RecordSlot {
        std::atomic<double> time{0.0};
        std::array<std::atomic<float>, 9> values{};
        std::array<std::atomic<float>, 4> quaternion{};
        std::atomic<std::uint8_t> buttons{0};
        std::array<std::atomic<float>, 3> proxy{};
    };

    // How one exchange of the loop ended.
    enum class Outcome {
        kDone,      // the reply arrived whole
        kHeld,      // a signal holds the forces at zero: nothing was sent
        kStopped,   // Stop cut the wait short: the reply is still due
        kFailed,    // the device failed (error written); the port may hold a part of a reply
        kPortGone,  // the port takes nothing more (error written)
    };

    void Run();
    // The cycles, until Stop or a failure; how the last exchange ended.
    Outcome Cycles(SignalGuard& guard);
    // One request of end_effector_force and its reply, by `deadline_ns`;
    // `wake` lets Stop cut the wait short. A cycle's exchange (`ride`) rides
    // through a reply later than that: zero force requested, the newest
    // reply taken by give_up_ns_ after the request, `late` set.
    Outcome Exchange(const Vector3f& force, Devices::Morvex3::State& reply, SignalGuard& guard,
                     std::int64_t deadline_ns, bool wake, bool ride = false, bool* late = nullptr);
    // Reads the whole reply that waits in the port.
    Outcome ReadReply(Devices::Morvex3::State& reply);
    // The rest of a cycle's exchange once its reply is late; see Exchange.
    Outcome RideThrough(Devices::Morvex3::State& reply, SignalGuard& guard, std::int64_t sent_ns, bool& late);
    // Fails the loop for a device that sent `got` bytes of `due` by the time it gave up on it.
    void FailSilent(std::int32_t got, std::size_t due, std::int64_t waited_ns);
    // Waits for `count` bytes of replies; a wake-up that is not Stop's (a forked child's
    // write to the shared descriptor) is emptied and the wait goes on.
    IO::SerialStream::WaitResult WaitForReply(std::size_t count, std::int64_t deadline_ns, bool wake);
    // Every way out of Run: zero force, and the port left clean, or marked
    // failed when what it holds can no longer be told apart.
    void Close(Outcome last, SignalGuard& guard);
    // Reads what the device still sends until every reply it owes has come
    // whole (owed_ counts their bytes) and the port has been quiet for a
    // moment; false when that did not happen by `deadline_ns`. A device that
    // owes nothing by the count (a request it dropped) counts as settled
    // once a whole reply has come and the port has been quiet.
    bool Settle(std::int64_t deadline_ns);
    Vector3f NextForce(const Parameters& parameters, const Devices::Morvex3::State& state,
                       std::int64_t now_ns, double& gain);
    void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Finish();
    // The loop thread's, or anyone's once that thread has ended.
    void ClearStats();

    // The handle's part of a cycle: its reading into `state`, and the
    // buttons the clutches see (cycle_buttons_).
    void TakeHandle(CycleState& state, std::int64_t now_ns);
    // The cycle to the attached recorder, if any.
    void Record(const CycleState& state, std::int64_t replied_ns, std::int64_t start_ns);
    // The proxy of the first Mesh that acted in the cycle, into `state`.
    void TakeProxy(const Parameters& parameters, CycleState& state) const;

    Devices::Morvex3& arm_;
    const Config config_;
    HandleReader* handle_reader_ = nullptr;
    // The loop thread's: the handle as the cycle under way sees it.
    std::uint8_t cycle_buttons_ = 0;
    bool cycle_has_handle_ = false;
    std::array<float, 4> cycle_orientation_{};
    const std::int64_t period_ns_;
    const std::int64_t reply_timeout_ns_;
    const std::int64_t give_up_ns_;
    // The loop thread's: bytes of replies the device still owes for the
    // requests the loop wrote (the signal guard's own zero is not counted).
    std::size_t owed_ = 0;
    int wake_fd_ = -1;  // an eventfd: Stop makes it readable to end a wait for a reply
    std::thread thread_;
    // The process that started the loop thread: a child made by fork
    // shares the wake-up descriptor but has no loop thread.
    int owner_pid_ = 0;
    // From Start (installed before it returns) until the loop thread ends.
    std::optional<SignalGuard> guard_;
    std::mutex control_mutex_;  // Start and Stop
    // The arm's device, from Start until the loop thread ends (or Start fails).
    std::optional<IO::PortClaim> claim_;

    // Parameters: written under writer_mutex_ by controlling threads.
    mutable std::mutex writer_mutex_;
    Parameters latest_;
    TripleBuffer<Parameters> parameters_;

    // State: written by the loop, read under reader_mutex_.
    std::mutex reader_mutex_;
    TripleBuffer<CycleState> state_;
    StateSnapshot snapshot_;

    // The loop thread's: what each effect keeps between cycles, and the kind
    // of effect (its index in Effect) each memory belongs to.
    std::array<EffectMemory, kMaxEffects> memory_{};
    std::array<std::size_t, kMaxEffects> memory_kind_{};
    double time_ = 0.0;  // the loop thread's: s since Start, of the cycle under way

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> failed_{false};
    char error_[320] = {};        // the loop's until failed_ is set, then the readers'
    bool error_written_ = false;  // the loop thread's: error_ holds this run's failure
    std::atomic<std::int64_t> last_feed_ns_{0};

    std::atomic<bool> stats_reset_requested_{false};
    std::atomic<bool> realtime_{false};
    int cpu_latency_fd_ = -1;  // the loop thread's, from its start to its end
    std::atomic<bool> cpu_latency_held_{false};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> overruns_{0};
    std::atomic<std::uint64_t> nonfinite_{0};
    std::atomic<std::uint64_t> resyncs_{0};
    std::atomic<std::uint64_t> late_replies_{0};
    std::atomic<std::int64_t> longest_wait_ns_{0};
    std::atomic<std::int64_t> first_cycle_ns_{0};
    std::atomic<std::int64_t> started_ns_{0};
    std::atomic<std::int64_t> last_cycle_ns_{0};
    LatencyHistogram latency_;

    // The remote link and the coupling's state between cycles (RemoteCoupling.h).
    std::shared_ptr<RemoteLink> remote_;
    RemoteCouplingRunner remote_runner_;

    const std::size_t record_capacity_;
    std::unique_ptr<RecordSlot[]> record_;
    std::atomic<std::uint64_t> recorded_{0};  // cycles ever recorded since Start

    // The attached recorder, and whether the loop thread is inside Record:
    // Detach waits for that to end once it has cleared recorder_.
    std::atomic<Recorder*> recorder_{nullptr};
    std::atomic<bool> recorder_busy_{false};
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
