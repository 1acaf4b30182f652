// ServoLoop::Impl: the loop's private state and its thread's work (see
// ServoLoop.h for who touches what).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "DeviceWorker.h"
#include "LatencyHistogram.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"
#include "Trevu/HardwareAPI/Servo/SignalGuard.h"
#include "TripleBuffer.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

class ServoLoop::Impl {
public:
    Impl(Devices::Morvex3& arm, const Config& config);

    void Start();
    void Stop();
    void SetHandleReader(HandleReader* reader);
    void SetRemote(std::shared_ptr<RemoteLink> link);
    void Feed();
    CycleState GetState();
    Stats GetStats() const;
    void ResetStats();
    Recording GetRecording(double seconds) const;
    void AttachRecorder(Recorder* recorder);
    void DetachRecorder(Recorder* recorder);
    bool Running() const { return worker_.Running(); }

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
    using ForceOutcome = Devices::Morvex3::ForceOutcome;
    // The arm's wait for its reply (every owed one with `every_owed`); a
    // wake-up that is not Stop's is emptied and the wait goes on.
    ForceOutcome AwaitReply(Devices::Morvex3::State& reply, std::uint8_t& code, std::int64_t deadline_ns,
                            bool wake, bool every_owed);
    // How the loop takes the arm's outcome: the error text of a failure (a
    // timeout's for `due` bytes after `waited_ns`).
    Outcome Ended(ForceOutcome got, std::uint8_t code, std::size_t due, std::int64_t waited_ns);
    // The rest of a cycle's exchange once its reply is late; see Exchange.
    Outcome RideThrough(Devices::Morvex3::State& reply, SignalGuard& guard, std::int64_t sent_ns, bool& late);
    // Fails the loop for a device that sent `got` bytes of `due` by the time it gave up on it.
    void FailSilent(std::int32_t got, std::size_t due, std::int64_t waited_ns);
    // Every way out of Run: zero force, and the port left clean, or marked
    // failed when what it holds can no longer be told apart (the arm's
    // SettleForceReplies).
    void Close(Outcome last, SignalGuard& guard);
    Vector3f NextForce(const Parameters& parameters, const Devices::Morvex3::State& state,
                       std::int64_t now_ns, double& gain);
    // The loop's own part of every way out of Run (the worker's follows).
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
    // The thread, its wake-up (which Stop makes readable to end a wait for
    // a reply), the arm's device from Start until the thread ends, the error.
    DeviceWorker worker_{"could not create the servo loop's wake-up descriptor"};
    // From Start (installed before it returns) until the loop thread ends.
    std::optional<SignalGuard> guard_;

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

    std::atomic<std::int64_t> last_feed_ns_{0};

    std::atomic<bool> stats_reset_requested_{false};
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
