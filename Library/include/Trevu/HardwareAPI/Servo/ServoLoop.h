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
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Servo/Effects.h"
#include "Trevu/HardwareAPI/Servo/HandleReader.h"
#include "Trevu/HardwareAPI/Servo/RemoteCoupling.h"
#include "Trevu/HardwareAPI/Servo/RemoteLink.h"
#include "Trevu/HardwareAPI/Servo/StateSnapshot.h"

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
    bool Running() const;
    // True while the loop's thread runs at SCHED_FIFO priority (as Stats::realtime).
    bool Realtime() const;
    // Why the loop stopped on its own; empty otherwise.
    std::string Error() const;

    // Edits a copy of the current parameters and publishes it whole: the loop
    // sees either all of the edit or none of it. Works stopped or running.
    template <typename Edit>
    void Update(Edit&& edit) {
        using Callable = std::remove_reference_t<Edit>;
        Apply([](void* context, Parameters& parameters) { (*static_cast<Callable*>(context))(parameters); },
              const_cast<void*>(static_cast<const void*>(&edit)));
    }
    Parameters GetParameters() const;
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
    const StateSnapshot& CycleSnapshot() const;

    const Config& config() const;
    Devices::Morvex3& arm() const;
    // The give-up time in force (Config::give_up_after, or its default), s.
    double give_up_after() const;

    // The link through which the loop publishes its arm's state every cycle
    // and a RemoteCoupling reads the remote arm's; nullptr for none. Set
    // while stopped (std::runtime_error while running): the loop thread
    // reads it from Start on.
    void SetRemote(std::shared_ptr<RemoteLink> link);
    const std::shared_ptr<RemoteLink>& Remote() const;
    // The handle whose latest reading each cycle takes (null: none). Set
    // while the loop is stopped (std::runtime_error otherwise); the reader
    // must outlive the loop, and runs (or not) on its own.
    void SetHandleReader(HandleReader* reader);
    HandleReader* handle_reader() const;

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
    class Impl;
    // Update's part that is no template: runs `edit` on the copy, publishes it.
    void Apply(void (*edit)(void* context, Parameters& parameters), void* context);

    std::unique_ptr<Impl> impl_;
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
