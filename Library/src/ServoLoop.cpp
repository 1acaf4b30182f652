// ServoLoop: the loop thread, its exchange, the force of each cycle with its
// safety envelope, and what the loop hands back (state, statistics, recording).
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "MonotonicClock.h"
#include "RealtimeThread.h"
#include "ServoLoopImpl.h"
#include "Trevu/HardwareAPI/Servo/Recorder.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace {

namespace Messages = Devices::Morvex3Messages;

// The loop sleeps in slices no longer than this, so that Stop is quick at any rate.
constexpr std::int64_t kLongestSleepNs = 10000000;
constexpr double kHighestRate = 20000.0;
constexpr double kLowestRate = 1.0;
constexpr double kLongestRecording = 600.0;
constexpr double kLongestReplyTimeout = 60.0;
// After Stop, a reply that is on its way still ends the cycle when it comes
// within this long.
constexpr std::int64_t kQuietNs = 5000000;
// How often the loop takes back the signals a program set to their default
// action (signal.signal(SIGINT, SIG_DFL)) from the signal guard.
constexpr std::int64_t kRearmEveryNs = 100000000;

using MonotonicClock::ToTimespec;
std::int64_t Now() { return MonotonicClock::NowNs(); }

// An effect's memory that belongs to no effect: the next cycle that
// evaluates it starts it afresh.
constexpr std::size_t kNoMemory = std::variant_npos;

// The give-up time of `config` in nanoseconds; 0 when out of range.
std::int64_t GiveUpNs(const std::optional<double>& give_up_after, std::int64_t reply_timeout_ns) {
    if (!give_up_after) {
        return std::max<std::int64_t>(reply_timeout_ns, std::llround(kDefaultGiveUpAfter * 1e9));
    }
    const double seconds = *give_up_after;
    if (!std::isfinite(seconds) || seconds > kLongestReplyTimeout || seconds <= 0.0) return 0;
    const std::int64_t ns = std::llround(seconds * 1e9);
    return ns >= reply_timeout_ns ? ns : 0;
}

// The index of the alternative T in a variant.
template <typename T, typename... Types>
constexpr std::size_t IndexOf(const std::variant<Types...>*) {
    std::size_t index = 0;
    static_cast<void>(((std::is_same_v<T, Types> ? false : (++index, true)) && ...));
    return index;
}

void Add(Vector3& total, const Vector3& force) {
    for (std::size_t axis = 0; axis < 3; ++axis) total[axis] += force[axis];
}

}  // namespace

ServoLoop::Impl::Impl(Devices::Morvex3& arm, const Config& config)
    : arm_(arm),
      config_(config),
      period_ns_(std::isfinite(config.rate_hz) && config.rate_hz >= kLowestRate &&
                         config.rate_hz <= kHighestRate
                     ? static_cast<std::int64_t>(std::llround(1e9 / config.rate_hz))
                     : 0),
      reply_timeout_ns_(std::isfinite(config.reply_timeout) && config.reply_timeout > 0.0 &&
                                config.reply_timeout <= kLongestReplyTimeout
                            ? std::max<std::int64_t>(1, std::llround(config.reply_timeout * 1e9))
                            : 0),
      give_up_ns_(GiveUpNs(config.give_up_after, reply_timeout_ns_)),
      record_capacity_(std::isfinite(config.record_seconds) && config.record_seconds >= 0.0 &&
                               config.record_seconds <= kLongestRecording
                           ? static_cast<std::size_t>(std::ceil(config.record_seconds * config.rate_hz)) + 1
                           : 0) {
    if (period_ns_ == 0) throw std::invalid_argument("rate_hz must lie between 1 and 20000");
    if (record_capacity_ == 0) throw std::invalid_argument("record_seconds must lie between 0 and 600");
    if (reply_timeout_ns_ == 0) {
        throw std::invalid_argument("reply_timeout must be positive and at most 60 seconds");
    }
    if (give_up_ns_ == 0) {
        throw std::invalid_argument("give_up_after must lie between reply_timeout and 60 seconds");
    }
    // The recording is allocated once, here: the loop only overwrites it.
    record_.reset(new RecordSlot[record_capacity_]);
}

ServoLoop::ServoLoop(Devices::Morvex3& arm, const Config& config)
    : impl_(std::make_unique<Impl>(arm, config)) {}

ServoLoop::~ServoLoop() { Stop(); }

void ServoLoop::Start() { impl_->Start(); }
void ServoLoop::Stop() { impl_->Stop(); }
bool ServoLoop::Running() const { return impl_->worker_.Running(); }
bool ServoLoop::Realtime() const { return impl_->worker_.Realtime(); }
std::string ServoLoop::Error() const { return impl_->worker_.Error(); }

void ServoLoop::Apply(void (*edit)(void* context, Parameters& parameters), void* context) {
    std::lock_guard<std::mutex> lock(impl_->writer_mutex_);
    edit(context, impl_->latest_);
    impl_->parameters_.Back() = impl_->latest_;
    impl_->parameters_.Publish();
}

Parameters ServoLoop::GetParameters() const {
    std::lock_guard<std::mutex> lock(impl_->writer_mutex_);
    return impl_->latest_;
}

void ServoLoop::Feed() { impl_->Feed(); }
CycleState ServoLoop::GetState() { return impl_->GetState(); }
Stats ServoLoop::GetStats() const { return impl_->GetStats(); }
void ServoLoop::ResetStats() { impl_->ResetStats(); }
Recording ServoLoop::GetRecording(double seconds) const { return impl_->GetRecording(seconds); }
const StateSnapshot& ServoLoop::CycleSnapshot() const { return impl_->snapshot_; }
const ServoLoop::Config& ServoLoop::config() const { return impl_->config_; }
Devices::Morvex3& ServoLoop::arm() const { return impl_->arm_; }
double ServoLoop::give_up_after() const { return static_cast<double>(impl_->give_up_ns_) / 1e9; }
void ServoLoop::SetRemote(std::shared_ptr<RemoteLink> link) { impl_->SetRemote(std::move(link)); }
const std::shared_ptr<RemoteLink>& ServoLoop::Remote() const { return impl_->remote_; }
void ServoLoop::SetHandleReader(HandleReader* reader) { impl_->SetHandleReader(reader); }
HandleReader* ServoLoop::handle_reader() const { return impl_->handle_reader_; }
void ServoLoop::AttachRecorder(Recorder* recorder) { impl_->AttachRecorder(recorder); }
void ServoLoop::DetachRecorder(Recorder* recorder) { impl_->DetachRecorder(recorder); }

bool ServoLoop::Owns(const IO::SerialStream* stream) { return stream != nullptr && IO::IsClaimed(*stream); }

void ServoLoop::Impl::Start() {
    std::lock_guard<std::mutex> control(worker_.control());
    // Throws when another loop drives the port.
    worker_.Begin(arm_.stream, "the servo loop is already running", "the arm's port is not open", nullptr);
    // The signal guard is in place before Start returns, whatever the
    // program does with its signals' handlers from here on; this thread
    // (the program's main thread, mostly) gets an alternate signal stack
    // for it.
    SignalGuard::ProvideAlternateStack();
    {
        std::uint8_t zero_request[SignalGuard::kLongestRequest] = {};
        static_assert(Messages::EndEffectorForce.request_length <= SignalGuard::kLongestRequest,
                      "the zero-force request fits the guard");
        Devices::Morvex3::EncodeFloatsInto(Messages::EndEffectorForce, Vector3f{}, zero_request);
        guard_.emplace(arm_.stream->Descriptor(), zero_request, Messages::EndEffectorForce.request_length);
    }
    cpu_latency_held_.store(false, std::memory_order_relaxed);
    stats_reset_requested_.store(false, std::memory_order_relaxed);
    ClearStats();
    recorded_.store(0, std::memory_order_relaxed);
    last_feed_ns_.store(Now(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(reader_mutex_);
        // A fresh start reports no cycle until its first one.
        state_.Back() = CycleState{};
        state_.Publish();
    }
    {
        Snapshot fresh;
        fresh.running = true;
        snapshot_.Publish(fresh);
    }
    try {
        worker_.Launch(config_.realtime, config_.priority, [this] { Run(); });
    } catch (...) {
        guard_.reset();
        throw;
    }
}

void ServoLoop::Impl::Stop() {
    std::lock_guard<std::mutex> control(worker_.control());
    worker_.Stop();
}

void ServoLoop::Impl::SetHandleReader(HandleReader* reader) {
    std::lock_guard<std::mutex> control(worker_.control());
    if (Running()) throw std::runtime_error("the handle reader is set while the servo loop is stopped");
    handle_reader_ = reader;
}

void ServoLoop::Impl::SetRemote(std::shared_ptr<RemoteLink> link) {
    std::lock_guard<std::mutex> control(worker_.control());
    if (Running()) throw std::runtime_error("the remote link cannot change while the loop runs");
    remote_ = std::move(link);
}

void ServoLoop::Impl::Feed() { last_feed_ns_.store(Now(), std::memory_order_relaxed); }

CycleState ServoLoop::Impl::GetState() {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    state_.Refresh();
    return state_.Front();
}

void ServoLoop::Impl::ResetStats() {
    stats_reset_requested_.store(true, std::memory_order_release);
    // A loop that has ended will not take the request: clear them here. The
    // exchange decides who clears when the loop ends meanwhile.
    if (!Running() && stats_reset_requested_.exchange(false, std::memory_order_acq_rel)) ClearStats();
}

void ServoLoop::Impl::ClearStats() {
    cycles_.store(0, std::memory_order_relaxed);
    overruns_.store(0, std::memory_order_relaxed);
    nonfinite_.store(0, std::memory_order_relaxed);
    resyncs_.store(0, std::memory_order_relaxed);
    late_replies_.store(0, std::memory_order_relaxed);
    longest_wait_ns_.store(0, std::memory_order_relaxed);
    first_cycle_ns_.store(0, std::memory_order_relaxed);
    last_cycle_ns_.store(0, std::memory_order_relaxed);
    latency_.Reset();
}

Stats ServoLoop::Impl::GetStats() const {
    Stats stats;
    stats.cycles = cycles_.load(std::memory_order_acquire);
    const std::int64_t span =
        last_cycle_ns_.load(std::memory_order_relaxed) - first_cycle_ns_.load(std::memory_order_relaxed);
    if (stats.cycles > 1 && span > 0) {
        stats.rate_hz = static_cast<double>(stats.cycles - 1) * 1e9 / static_cast<double>(span);
    }
    stats.overruns = overruns_.load(std::memory_order_relaxed);
    stats.latency_p50_us = latency_.PercentileUs(0.50);
    stats.latency_p99_us = latency_.PercentileUs(0.99);
    stats.latency_max_us = latency_.MaxUs();
    stats.nonfinite = nonfinite_.load(std::memory_order_relaxed);
    stats.resyncs = resyncs_.load(std::memory_order_relaxed);
    stats.late_replies = late_replies_.load(std::memory_order_relaxed);
    stats.longest_wait = static_cast<double>(longest_wait_ns_.load(std::memory_order_relaxed)) / 1e9;
    stats.realtime = worker_.Realtime();
    stats.cpu_latency_held = cpu_latency_held_.load(std::memory_order_relaxed);
    stats.started = static_cast<double>(started_ns_.load(std::memory_order_relaxed)) / 1e9;
    stats.remote = remote_ != nullptr;
    if (stats.remote) stats.remote_stats = remote_runner_.Stats();
    return stats;
}

Recording ServoLoop::Impl::GetRecording(double seconds) const {
    const std::uint64_t end = recorded_.load(std::memory_order_acquire);
    std::uint64_t count = std::min<std::uint64_t>(end, record_capacity_);
    if (seconds >= 0.0) {
        const double wanted = std::ceil(seconds * config_.rate_hz) + 1.0;  // may be huge
        if (wanted < static_cast<double>(count)) count = static_cast<std::uint64_t>(wanted);
    }
    Recording out;
    out.time.reserve(count);
    out.position.reserve(3 * count);
    out.velocity.reserve(3 * count);
    out.force.reserve(3 * count);
    out.proxy.reserve(3 * count);
    const bool handle = handle_reader_ != nullptr;
    if (handle) {
        out.quaternion.reserve(4 * count);
        out.buttons.reserve(count);
    }
    for (std::uint64_t index = end - count; index < end; ++index) {
        const RecordSlot& slot = record_[index % record_capacity_];
        out.time.push_back(slot.time.load(std::memory_order_relaxed));
        for (std::size_t i = 0; i < 3; ++i) {
            out.position.push_back(slot.values[i].load(std::memory_order_relaxed));
            out.velocity.push_back(slot.values[3 + i].load(std::memory_order_relaxed));
            out.force.push_back(slot.values[6 + i].load(std::memory_order_relaxed));
            out.proxy.push_back(slot.proxy[i].load(std::memory_order_relaxed));
        }
        if (handle) {
            for (const auto& component : slot.quaternion) {
                out.quaternion.push_back(component.load(std::memory_order_relaxed));
            }
            out.buttons.push_back(slot.buttons.load(std::memory_order_relaxed));
        }
    }
    // The loop may have overwritten the oldest slots while they were copied:
    // keep only the cycles that were certainly still there afterwards.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t after = recorded_.load(std::memory_order_relaxed);
    std::size_t drop = 0;
    if (after < end) {
        drop = count;  // restarted meanwhile
    } else if (after - end + 1 > record_capacity_ - count) {
        drop = static_cast<std::size_t>(
            std::min<std::uint64_t>(count, after - end + 1 - (record_capacity_ - count)));
    }
    // Cycles older than `seconds` before the newest one go as well.
    if (seconds >= 0.0 && out.time.size() > drop) {
        const double oldest = out.time.back() - seconds;
        while (drop < out.time.size() && out.time[drop] < oldest) ++drop;
    }
    out.time.erase(out.time.begin(), out.time.begin() + static_cast<std::ptrdiff_t>(drop));
    for (auto* values : {&out.position, &out.velocity, &out.force, &out.proxy}) {
        values->erase(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(3 * drop));
    }
    if (handle) {
        out.quaternion.erase(out.quaternion.begin(),
                             out.quaternion.begin() + static_cast<std::ptrdiff_t>(4 * drop));
        out.buttons.erase(out.buttons.begin(), out.buttons.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    return out;
}

void ServoLoop::Impl::FailSilent(std::int32_t got, std::size_t due, std::int64_t waited_ns) {
    const double timeout = static_cast<double>(reply_timeout_ns_) / 1e9;
    const double waited = static_cast<double>(waited_ns) / 1e9;
    if (got > 0) {
        worker_.Fail("short reply: %d of %zu bytes within %g s", got, due, waited);
    } else if (waited_ns > reply_timeout_ns_) {
        worker_.Fail("no reply within %g s; gave up after %g s", timeout, waited);
    } else {
        worker_.Fail("no reply within %g s", timeout);
    }
}

ServoLoop::Impl::Outcome ServoLoop::Impl::Exchange(const Vector3f& force, Devices::Morvex3::State& reply,
                                                   SignalGuard& guard, std::int64_t deadline_ns, bool wake,
                                                   bool ride, bool* late) {
    // Bytes that wait before the request are nobody's answer: a reply the
    // device sent on its own, the rest of one that came late. Reading them
    // as this cycle's reply would put the loop one reply behind for good.
    if (arm_.DropUnasked() > 0) {
        resyncs_.store(resyncs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    if (!guard.BeginWrite()) return Outcome::kHeld;
    const bool written = arm_.SendForceRequest(force);
    guard.EndWrite();
    if (!written) {
        worker_.Fail("could not write the force request to the port");
        return Outcome::kPortGone;
    }
    std::uint8_t code = 0;
    ForceOutcome got = AwaitReply(reply, code, deadline_ns, wake, false);
    if (got == ForceOutcome::kWoken) {
        // Stop: a device that answers as usual still finishes this cycle;
        // only a slow or silent one is cut short.
        got = AwaitReply(reply, code, std::min(deadline_ns, Now() + kQuietNs), false, false);
        if (got == ForceOutcome::kTimedOut) return Outcome::kStopped;
    }
    if (got == ForceOutcome::kTimedOut && ride && late != nullptr && give_up_ns_ > reply_timeout_ns_) {
        return RideThrough(reply, guard, deadline_ns - reply_timeout_ns_, *late);
    }
    return Ended(got, code, Devices::Morvex3::kForceReplyBytes, reply_timeout_ns_);
}

ServoLoop::Impl::ForceOutcome ServoLoop::Impl::AwaitReply(Devices::Morvex3::State& reply, std::uint8_t& code,
                                                          std::int64_t deadline_ns, bool wake,
                                                          bool every_owed) {
    for (;;) {
        const ForceOutcome got =
            arm_.AwaitForceReply(reply, code, deadline_ns, wake ? worker_.WakeDescriptor() : -1, every_owed);
        // A wake-up that is not Stop's (a forked child's write to the shared
        // descriptor) is emptied, and the wait goes on.
        if (got != ForceOutcome::kWoken || worker_.StopWoke()) return got;
    }
}

ServoLoop::Impl::Outcome ServoLoop::Impl::Ended(ForceOutcome got, std::uint8_t code, std::size_t due,
                                                std::int64_t waited_ns) {
    switch (got) {
        case ForceOutcome::kDone:
            return Outcome::kDone;
        case ForceOutcome::kWoken:
            return Outcome::kStopped;
        case ForceOutcome::kTimedOut:
            FailSilent(arm_.stream->Available(), due, waited_ns);
            return Outcome::kFailed;
        case ForceOutcome::kClosed:
            worker_.Fail("the port was closed or the device unplugged");
            return Outcome::kPortGone;
        case ForceOutcome::kUnreadable:
            worker_.Fail("could not read the reply from the port");
            return Outcome::kPortGone;
        case ForceOutcome::kWrongCode:
            break;
    }
    worker_.Fail("wrong reply code 0x%02X (expected 0x%02X)", code, Messages::EndEffectorForce.reply_code);
    return Outcome::kFailed;
}

ServoLoop::Impl::Outcome ServoLoop::Impl::RideThrough(Devices::Morvex3::State& reply, SignalGuard& guard,
                                                      std::int64_t sent_ns, bool& late) {
    // The last force stays on until the device takes a request again: make
    // the next one it takes a zero. (Held: a stop signal writes that zero.)
    if (guard.BeginWrite()) {
        const bool written = arm_.SendForceRequest(Vector3f{});
        guard.EndWrite();
        if (!written) {
            worker_.Fail("could not write the force request to the port");
            return Outcome::kPortGone;
        }
    }
    // Every reply owed (the late one, then the zero's): the newest whole one
    // is this cycle's, the older ones are dropped.
    const std::size_t due = arm_.OwedForceReplyBytes();
    std::uint8_t code = 0;
    const Outcome outcome =
        Ended(AwaitReply(reply, code, sent_ns + give_up_ns_, true, true), code, due, give_up_ns_);
    if (outcome != Outcome::kDone) return outcome;
    late = true;
    const std::int64_t waited_ns = Now() - sent_ns;
    late_replies_.store(late_replies_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (waited_ns > longest_wait_ns_.load(std::memory_order_relaxed)) {
        longest_wait_ns_.store(waited_ns, std::memory_order_relaxed);
    }
    return Outcome::kDone;
}

void ServoLoop::Impl::Close(Outcome last, SignalGuard& guard) {
    // One reply timeout in all, from here, whatever happens.
    const std::int64_t deadline_ns = Now() + reply_timeout_ns_;
    bool zero_sent = false;
    if (last == Outcome::kDone || last == Outcome::kHeld) {
        // A stop between two cycles: one whole exchange of zero force.
        Devices::Morvex3::State reply;
        last = Exchange(Vector3f{}, reply, guard, deadline_ns, false);
        if (last == Outcome::kDone || last == Outcome::kHeld) {
            arm_.DropUnasked();
            return;
        }
        zero_sent = last != Outcome::kPortGone;
    }
    if (last == Outcome::kPortGone || arm_.stream->Failed()) return;  // nothing passes the port any more
    if (!zero_sent) {
        if (guard.BeginWrite()) {
            const bool written = arm_.SendForceRequest(Vector3f{});
            guard.EndWrite();
            if (!written) return;
        }
    }
    // What is still due (the rest of a reply, the zero's reply) comes now or
    // not at all: the arm reads it, so that its next call reads its own
    // reply, or marks its stream failed when it did not come in time.
    if (arm_.SettleForceReplies(deadline_ns)) return;
    worker_.AppendToError(
        "; the arm's stream is marked failed, as the device did not answer the closing "
        "zero force in time (open a new SerialStream)");
}

Vector3f ServoLoop::Impl::NextForce(const Parameters& parameters, const Devices::Morvex3::State& state,
                                    std::int64_t now_ns, double& gain) {
    const Vector3 position{state.position[0], state.position[1], state.position[2]};
    const Vector3 velocity{state.velocity[0], state.velocity[1], state.velocity[2]};
    Vector3f out{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(position[axis]) || !std::isfinite(velocity[axis])) {
            // No effect can tell where the arm is: no force at all.
            nonfinite_.store(nonfinite_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return out;
        }
    }
    EffectInput input;
    input.time = time_;
    input.period = static_cast<double>(period_ns_) / 1e9;
    input.position = position;
    input.velocity = velocity;
    input.has_handle = cycle_has_handle_;
    for (std::size_t i = 0; i < 4; ++i) input.orientation[i] = cycle_orientation_[i];
    input.buttons = cycle_buttons_;
    Vector3 total = parameters.force;
    if (remote_) {
        // The remote input the coupling believes is bounded by what an arm
        // under this force limit can put in.
        double remote_limit = parameters.max_force;
        const double arm_limit = static_cast<double>(arm_.MaxForce());
        if (arm_limit > 0.0) remote_limit = std::min(remote_limit, arm_limit);
        remote_runner_.SetForceLimit(remote_limit);
    }
    for (std::size_t i = 0; i < parameters.effect_count && i < kMaxEffects; ++i) {
        // A clutched effect acts only while its button is held, and starts
        // afresh (a fresh memory) each time it is let in.
        const std::int8_t clutch = parameters.clutch[i];
        if (clutch != Parameters::kNoClutch && ((cycle_buttons_ >> clutch) & 1u) == 0) {
            memory_kind_[i] = kNoMemory;
            continue;
        }
        // A remote coupling needs the loop's link and its own state.
        if (const auto* remote = std::get_if<RemoteCoupling>(&parameters.effects[i])) {
            if (remote_) Add(total, remote_runner_.Force(*remote, position, velocity, now_ns));
            continue;
        }
        // An effect of another kind in this place starts with a fresh memory.
        const std::size_t kind = parameters.effects[i].index();
        if (memory_kind_[i] != kind) {
            memory_[i] = EffectMemory{};
            memory_kind_[i] = kind;
        }
        Add(total, Force(parameters.effects[i], input, memory_[i]));
    }

    // Watchdog: fade out while unfed, back in once fed again.
    const bool starved = parameters.watchdog > 0.0 &&
                         static_cast<double>(now_ns - last_feed_ns_.load(std::memory_order_relaxed)) >
                             parameters.watchdog * 1e9;
    const double step = static_cast<double>(period_ns_) / 1e9 / kWatchdogFadeSeconds;
    gain = starved ? std::max(0.0, gain - step) : std::min(1.0, gain + step);

    for (std::size_t axis = 0; axis < 3; ++axis) {
        total[axis] *= gain;
        // Each component on its own: the three-argument hypot of libstdc++
        // takes the largest magnitude first and reads (0, 0, NaN) as 0.
        if (!std::isfinite(total[axis])) {
            nonfinite_.store(nonfinite_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return out;
        }
    }
    const double norm = std::hypot(total[0], total[1], total[2]);  // no overflow on the way
    if (!std::isfinite(norm)) {
        nonfinite_.store(nonfinite_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return out;
    }
    // The smaller of the loop's limit and the arm's own (when it has one),
    // and never past what a float on the wire can carry.
    double limit = std::min(parameters.max_force, static_cast<double>(FLT_MAX));
    const double arm_limit = static_cast<double>(arm_.MaxForce());
    if (arm_limit > 0.0) limit = std::min(limit, arm_limit);
    const double scale = norm > limit ? limit / norm : 1.0;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        out[axis] = static_cast<float>(std::clamp(total[axis] * scale, -limit, limit));
    }
    return out;
}

void ServoLoop::Impl::Run() {
    // The worker has raised the priority and given the thread an alternate
    // signal stack (a stack overflow in a force law still reaches the
    // signal guard).
    if (config_.hold_cpu_latency) {
        cpu_latency_fd_ = RealtimeThread::HoldCpuLatency();
        cpu_latency_held_.store(cpu_latency_fd_ >= 0, std::memory_order_relaxed);
    }
    Close(Cycles(*guard_), *guard_);
    // The guard is gone before the port is let go of: nothing writes to a
    // descriptor that its owner may close from here on.
    guard_.reset();
    Finish();
}

ServoLoop::Impl::Outcome ServoLoop::Impl::Cycles(SignalGuard& guard) {
    const std::int64_t start_ns = Now();
    started_ns_.store(start_ns, std::memory_order_relaxed);
    std::int64_t deadline_ns = start_ns;
    Vector3f command{};
    double gain = 1.0;
    std::uint64_t cycle = 0;
    std::uint64_t counted = 0;  // cycles in the statistics
    Outcome outcome = Outcome::kDone;
    std::int64_t rearm_ns = start_ns + kRearmEveryNs;
    for (EffectMemory& memory : memory_) memory = EffectMemory{};
    arm_.ForgetOwedForceReplies();
    if (remote_) remote_runner_.Start(*remote_);

    while (!worker_.StopRequested()) {
        if (stats_reset_requested_.exchange(false, std::memory_order_acq_rel)) {
            ClearStats();
            counted = 0;
        }
        parameters_.Refresh();
        const Parameters& parameters = parameters_.Front();

        const std::int64_t sent_ns = Now();
        Devices::Morvex3::State reply;
        bool late = false;
        outcome = Exchange(command, reply, guard, sent_ns + reply_timeout_ns_, true, true, &late);
        if (outcome == Outcome::kHeld) {
            if (SignalGuard::Crashed() != 0) {
                worker_.Fail("signal %d (a crash) holds the forces at zero for good", SignalGuard::Crashed());
                break;
            }
            // A stop signal holds the forces at zero until the process goes
            // on; then the grid moves on from where it is (no burst).
            const timespec nap = ToTimespec(period_ns_ < 1000000 ? period_ns_ : 1000000);
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
            deadline_ns = NextDeadline(deadline_ns, Now(), period_ns_);
            continue;
        }
        if (outcome != Outcome::kDone) break;
        const std::int64_t replied_ns = Now();
        latency_.Add(replied_ns - sent_ns);
        time_ = static_cast<double>(replied_ns - start_ns) / 1e9;
        if (remote_) remote_runner_.Receive(*remote_, replied_ns);
        CycleState& state = state_.Back();
        if (handle_reader_ != nullptr) handle_reader_->NoteLoopCycle(sent_ns, period_ns_);
        TakeHandle(state, replied_ns);
        // After a late reply the device holds zero: the force comes back as
        // a fade, as after the watchdog, never as a jump.
        if (late) gain = 0.0;
        command = NextForce(parameters, reply, replied_ns, gain);
        TakeProxy(parameters, state);
        if (remote_) {
            remote_runner_.Publish(*remote_, {reply.position[0], reply.position[1], reply.position[2]},
                                   {reply.velocity[0], reply.velocity[1], reply.velocity[2]}, replied_ns);
        }

        ++cycle;
        state.time = static_cast<double>(replied_ns - start_ns) / 1e9;
        state.cycle = cycle;
        state.position = reply.position;
        state.velocity = reply.velocity;
        state.force = command;
        state_.Publish();
        Snapshot shared;
        shared.time_ns = replied_ns;
        shared.cycle = cycle;
        shared.running = true;
        for (std::size_t i = 0; i < 3; ++i) {
            shared.position[i] = reply.position[i];
            shared.velocity[i] = reply.velocity[i];
        }
        snapshot_.Publish(shared);

        const std::uint64_t index = recorded_.load(std::memory_order_relaxed);
        RecordSlot& slot = record_[index % record_capacity_];
        slot.time.store(static_cast<double>(replied_ns - start_ns) / 1e9, std::memory_order_relaxed);
        for (std::size_t i = 0; i < 3; ++i) {
            slot.values[i].store(reply.position[i], std::memory_order_relaxed);
            slot.values[3 + i].store(reply.velocity[i], std::memory_order_relaxed);
            slot.values[6 + i].store(command[i], std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < 4; ++i)
            slot.quaternion[i].store(state.quaternion[i], std::memory_order_relaxed);
        slot.buttons.store(state.buttons, std::memory_order_relaxed);
        for (std::size_t i = 0; i < 3; ++i) {
            slot.proxy[i].store(state.has_proxy ? state.proxy[i] : std::numeric_limits<float>::quiet_NaN(),
                                std::memory_order_relaxed);
        }
        recorded_.store(index + 1, std::memory_order_release);
        Record(state, replied_ns, start_ns);

        if (++counted == 1) first_cycle_ns_.store(replied_ns, std::memory_order_relaxed);
        last_cycle_ns_.store(replied_ns, std::memory_order_relaxed);
        cycles_.store(counted, std::memory_order_release);

        // Absolute deadlines: a late cycle does not shift the ones after it,
        // and a short stall costs no cycle (see NextDeadline).
        std::int64_t now_ns = Now();
        if (now_ns > deadline_ns + period_ns_) {
            overruns_.store(overruns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        deadline_ns = NextDeadline(deadline_ns, now_ns, period_ns_);
        if (now_ns >= rearm_ns) {
            // In the cycle's spare time, not between its request and reply.
            SignalGuard::Rearm();
            rearm_ns = now_ns + kRearmEveryNs;
            now_ns = Now();
        }
        while (now_ns < deadline_ns && !worker_.StopRequested()) {
            const timespec wake = ToTimespec(std::min(deadline_ns, now_ns + kLongestSleepNs));
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            now_ns = Now();
        }
    }

    return outcome;
}

void ServoLoop::Impl::TakeHandle(CycleState& state, std::int64_t now_ns) {
    cycle_buttons_ = 0;
    cycle_has_handle_ = false;
    state.has_handle = handle_reader_ != nullptr;
    if (handle_reader_ == nullptr) return;
    const HandleReading& reading = handle_reader_->LatestForLoop();
    state.quaternion = reading.quaternion;
    state.has_buttons = reading.has_buttons;
    cycle_has_handle_ = reading.sequence > 0;
    cycle_orientation_ = reading.quaternion;
    // A reading older than the reader's own reply timeout (a reader that
    // lost its handle, or waits for a late answer) holds no button, nor does
    // one of a reader that has stopped or failed (it says so at once):
    // clutched effects let go.
    const bool fresh = reading.sequence > 0 && handle_reader_->Live() &&
                       static_cast<double>(now_ns) / 1e9 - reading.time <= handle_reader_->reply_timeout();
    if (fresh && reading.has_buttons) cycle_buttons_ = reading.buttons;
    state.buttons = cycle_buttons_;
}

void ServoLoop::Impl::Record(const CycleState& state, std::int64_t replied_ns, std::int64_t start_ns) {
    // Sequentially consistent with DetachRecorder: either it sees busy set,
    // or this sees the recorder gone.
    recorder_busy_.store(true, std::memory_order_seq_cst);
    if (Recorder* recorder = recorder_.load(std::memory_order_seq_cst)) {
        recorder->Offer(state, replied_ns, replied_ns - start_ns);
    }
    recorder_busy_.store(false, std::memory_order_release);
}

void ServoLoop::Impl::AttachRecorder(Recorder* recorder) {
    Recorder* none = nullptr;
    if (!recorder_.compare_exchange_strong(none, recorder, std::memory_order_seq_cst)) {
        throw std::runtime_error("the servo loop has a recorder already");
    }
}

void ServoLoop::Impl::DetachRecorder(Recorder* recorder) {
    Recorder* attached = recorder;
    if (!recorder_.compare_exchange_strong(attached, nullptr, std::memory_order_seq_cst)) return;
    // One push at most: the loop thread never waits inside Record.
    while (recorder_busy_.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

void ServoLoop::Impl::TakeProxy(const Parameters& parameters, CycleState& state) const {
    constexpr std::size_t kMesh = IndexOf<Mesh>(static_cast<const Effect*>(nullptr));
    state.has_proxy = false;
    for (std::size_t i = 0; i < parameters.effect_count && i < kMaxEffects; ++i) {
        // A memory of the mesh's kind is one this cycle evaluated (a clutched-off one has none).
        if (memory_kind_[i] != kMesh || parameters.effects[i].index() != kMesh) continue;
        state.has_proxy = true;
        for (std::size_t axis = 0; axis < 3; ++axis)
            state.proxy[axis] = static_cast<float>(memory_[i].proxy_position[axis]);
        return;
    }
}

std::int64_t ServoLoop::NextDeadline(std::int64_t deadline_ns, std::int64_t now_ns, std::int64_t period_ns) {
    // A cycle that ends past the next deadline is followed at once by the
    // next one, and the cycles a stall kept back run back to back until the
    // loop is on its grid again. A stall longer than kLongestCatchUpNs (a
    // stopped process, a port that hung) moves the grid on instead of
    // bursting for that long.
    const std::int64_t next = deadline_ns + period_ns;
    if (now_ns - next <= kLongestCatchUpNs) return next;
    return next + (now_ns - next) / period_ns * period_ns;
}

void ServoLoop::Impl::Finish() {
    {
        // Couplings to this loop let go of its arm.
        Snapshot last;
        snapshot_.Read(last);
        last.running = false;
        snapshot_.Publish(last);
    }
    if (cpu_latency_fd_ >= 0) {
        ::close(cpu_latency_fd_);  // the kernel drops the request with it
        cpu_latency_fd_ = -1;
    }
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
