// RemoteCoupling: sample ordering, the fade, the spring-damper and the
// passivity observer and controller.
#include "Trevu/HardwareAPI/Servo/RemoteCoupling.h"

#include <algorithm>
#include <cmath>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace {

double Dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool Finite(const Vector3& a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

double Seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

PassivityResult PassivityStep(PassivityState& state, const Vector3& force, const Vector3& velocity, double dt,
                              double remote_input) {
    PassivityResult result;
    result.force = force;
    // Power from the arm into the coupling.
    const double power = -Dot(force, velocity);
    if (power >= 0.0 || !(dt > 0.0)) {
        if (dt > 0.0) state.input += power * dt;
        result.energy = PassivityEnergy(state, remote_input);
        return result;
    }
    const double given = -power * dt;
    const double energy = PassivityEnergy(state, remote_input) - given;
    const double speed_squared = Dot(velocity, velocity);
    if (energy >= 0.0 || !(speed_squared > 0.0)) {
        state.output += given;
        result.energy = energy;
        return result;
    }
    // Damping that takes out exactly the deficit over this step, up to a
    // limit: what the limit leaves stays in E for the next steps, down to the
    // tolerance; beyond it, whatever damping brings E back to it.
    const double per_damping = speed_squared * dt;  // J taken out per N·s/m
    double alpha = std::min(-energy / per_damping, kPassivityDampingLimit);
    if (energy + alpha * per_damping < -kPassivityEnergyTolerance) {
        alpha = (-energy - kPassivityEnergyTolerance) / per_damping;
    }
    for (std::size_t axis = 0; axis < 3; ++axis) result.force[axis] -= alpha * velocity[axis];
    const double taken = alpha * per_damping;
    state.output += given - taken;
    state.dissipated += taken;
    result.damping = alpha;
    result.energy = PassivityEnergy(state, remote_input);
    return result;
}

Vector3 CouplingForce(const RemoteCoupling& coupling, const Vector3& position, const Vector3& velocity,
                      const Vector3& remote_position, const Vector3& remote_velocity) {
    Vector3 force;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double target = coupling.scale * remote_position[axis] + coupling.offset[axis];
        const double target_velocity = coupling.scale * remote_velocity[axis];
        force[axis] = -coupling.stiffness * (position[axis] - target) -
                      coupling.damping * (velocity[axis] - target_velocity);
    }
    return force;
}

double FadeGain(double gain, bool fresh, double dt) {
    const double step = std::max(0.0, dt) / kRemoteFadeSeconds;
    return fresh ? std::min(1.0, gain + step) : std::max(0.0, gain - step);
}

void RemoteCouplingRunner::Start(const RemoteLink& link) {
    latest_ = RemoteSample{};
    have_sample_ = false;
    last_seen_ = 0;
    gain_ = 0.0;
    last_force_ns_ = 0;
    used_this_cycle_ = false;
    passivity_ = PassivityState{};
    claimed_input_ = 0.0;
    believed_input_ = 0.0;
    pending_input_ = 0.0;
    input_allowance_ = 0.0;
    jump_run_ = 0;
    jump_last_ = 0;
    RemoteSample previous;
    out_sequence_ = link.ReadOutgoing(previous) ? previous.sequence : 0;
    samples_.store(0, std::memory_order_relaxed);
    rejected_.store(0, std::memory_order_relaxed);
    age_.store(-1.0, std::memory_order_relaxed);
    gain_seen_.store(0.0, std::memory_order_relaxed);
    energy_.store(0.0, std::memory_order_relaxed);
    dissipated_.store(0.0, std::memory_order_relaxed);
    input_.store(0.0, std::memory_order_relaxed);
}

void RemoteCouplingRunner::Receive(const RemoteLink& link, std::int64_t now_ns) {
    used_this_cycle_ = false;
    RemoteSample sample;
    if (link.ReadIncoming(sample) && sample.sequence != last_seen_) {
        last_seen_ = sample.sequence;
        const bool usable = Finite(sample.position) && Finite(sample.velocity) &&
                            std::isfinite(sample.energy_in) && std::isfinite(sample.receive_time);
        bool apply = false;
        bool renumbered = false;
        if (!usable) {
            jump_run_ = 0;
        } else if (!have_sample_ || NewerSample(sample.sequence, latest_.sequence)) {
            apply = true;
        } else if (!SequenceJump(sample.sequence, latest_.sequence)) {
            jump_run_ = 0;  // late, reordered or repeated: never applied
        } else {
            // Far behind the last applied number: a new numbering (the remote
            // side restarted), or the last applied number was a wrong one.
            // Taken up once a few follow on from each other, so that one bad
            // number cannot hold back every sample after it.
            const bool follows = jump_run_ > 0 && NewerSample(sample.sequence, jump_last_) &&
                                 !SequenceJump(sample.sequence, jump_last_);
            jump_run_ = follows ? jump_run_ + 1 : 1;
            jump_last_ = sample.sequence;
            renumbered = jump_run_ >= kResyncSamples;
            apply = renumbered;
        }
        if (apply) {
            // A new numbering starts its energy count anew: only what it
            // adds from here on counts.
            if (!renumbered && sample.energy_in > claimed_input_)
                pending_input_ += sample.energy_in - claimed_input_;
            claimed_input_ = sample.energy_in;
            jump_run_ = 0;
            latest_ = sample;
            have_sample_ = true;
            samples_.store(samples_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        } else {
            rejected_.store(rejected_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }
    if (have_sample_) age_.store(Seconds(now_ns) - latest_.receive_time, std::memory_order_relaxed);
}

Vector3 RemoteCouplingRunner::Force(const RemoteCoupling& coupling, const Vector3& position,
                                    const Vector3& velocity, std::int64_t now_ns) {
    if (used_this_cycle_) return {};
    used_this_cycle_ = true;
    const double dt =
        last_force_ns_ == 0 ? 0.0 : std::min(kLongestPassivityStep, Seconds(now_ns - last_force_ns_));
    last_force_ns_ = now_ns;
    // The remote input reported so far is believed as fast as an arm could
    // have put it in, no faster.
    input_allowance_ = std::min(input_allowance_ + LargestRemoteInput(force_limit_, dt),
                                LargestRemoteInput(force_limit_, kLongestPassivityStep));
    const double credit = std::min(pending_input_, input_allowance_);
    believed_input_ += credit;
    pending_input_ -= credit;
    input_allowance_ -= credit;
    const bool fresh = have_sample_ && Seconds(now_ns) - latest_.receive_time <= coupling.max_age;
    gain_ = FadeGain(gain_, fresh, dt);
    gain_seen_.store(gain_, std::memory_order_relaxed);
    if (!have_sample_ || gain_ <= 0.0) return {};
    Vector3 force = CouplingForce(coupling, position, velocity, latest_.position, latest_.velocity);
    for (double& component : force) component *= gain_;
    // The observer runs whichever way: its energy shows what the coupling
    // does; the controller acts only where asked to.
    PassivityState observed = passivity_;
    const PassivityResult result = PassivityStep(observed, force, velocity, dt, believed_input_);
    if (coupling.passivity == Passivity::kTimeDomain) {
        passivity_ = observed;
        force = result.force;
    } else {
        // Uncontrolled: the same sums, without the controller's damping.
        const double power = -Dot(force, velocity);
        if (dt > 0.0) {
            if (power >= 0.0)
                passivity_.input += power * dt;
            else
                passivity_.output += -power * dt;
        }
    }
    energy_.store(PassivityEnergy(passivity_, believed_input_), std::memory_order_relaxed);
    dissipated_.store(passivity_.dissipated, std::memory_order_relaxed);
    input_.store(passivity_.input, std::memory_order_relaxed);
    return force;
}

void RemoteCouplingRunner::Publish(RemoteLink& link, const Vector3& position, const Vector3& velocity,
                                   std::int64_t now_ns) {
    RemoteSample sample;
    sample.sequence = ++out_sequence_;
    sample.time = Seconds(now_ns);
    sample.position = position;
    sample.velocity = velocity;
    sample.receive_time = sample.time;
    sample.energy_in = passivity_.input;
    link.WriteOutgoing(sample);
}

RemoteStats RemoteCouplingRunner::Stats() const {
    RemoteStats stats;
    stats.samples = samples_.load(std::memory_order_relaxed);
    stats.rejected = rejected_.load(std::memory_order_relaxed);
    stats.age = age_.load(std::memory_order_relaxed);
    stats.gain = gain_seen_.load(std::memory_order_relaxed);
    stats.passivity_energy = energy_.load(std::memory_order_relaxed);
    stats.passivity_dissipated = dissipated_.load(std::memory_order_relaxed);
    stats.passivity_input = input_.load(std::memory_order_relaxed);
    return stats;
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
