// RemoteCoupling's force: which remote samples count, the fade when they stop
// coming, the spring-damper towards the remote arm and the passivity layer
// that keeps the exchange stable whatever the network's delay.
//
// The pure functions come first (tested on their own); RemoteCouplingRunner
// holds what a servo loop keeps between cycles. It belongs to the loop
// thread, except for its statistics, which are atomics any thread may read.
//
// Passivity, sign convention: the power flowing from the local arm into the
// coupling is p = -F·v (F the coupling's force on the arm, v the arm's
// velocity). Its positive part is the arm's input energy (sent to the remote
// side with every sample); its negative part is the energy the coupling has
// given the arm, the output. The observer at this side is
//     E = (remote arm's input energy, as its latest sample says) - output
// because the coupling may give this arm no more than the remote operator
// put in: then the two sides with the delaying network between them, seen
// as one two-port, cannot generate energy. When a cycle would make E
// negative, the controller adds the damping alpha = -E / (v·v·dt) to the
// force, which takes exactly that much energy back out (E = 0 afterwards),
// with alpha at most kPassivityDampingLimit while E stays above
// -kPassivityEnergyTolerance (the rest stays in E).
//
// What the layer believes of the remote side: its input energy can grow no
// faster than the remote arm can put energy in, its force limit (taken as
// this loop's) times the fastest an arm moves (kFastestArmSpeed). The
// increases the remote side reports are credited at that rate at most, and
// what is left over waits for the next cycles (at most
// kLongestPassivityStep's worth of it at once), so that a peer that claims
// 1e12 J gives this arm no more than an operator could have put in.
#pragma once

#include <atomic>
#include <cstdint>

#include "Trevu/HardwareAPI/Servo/Effects.h"
#include "Trevu/HardwareAPI/Servo/RemoteLink.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

// From full force to none (and back) once samples stop (or start again).
constexpr double kRemoteFadeSeconds = 0.1;
// The longest step a cycle counts for the passivity layer, so that a stall of
// the loop does not count as energy.
constexpr double kLongestPassivityStep = 0.05;
// The most damping the passivity controller adds (N·s/m). Taking a deficit
// out in one step at a crawl would take a huge damping and make the force
// jump by up to the coupling's own each cycle: with an arm at rest against a
// wall, the sensors' noise alone then makes it chatter. Held to this limit,
// the controller leaves what it could not take out in E, and takes it out
// over the next steps that give energy out; but E never goes below
// -kPassivityEnergyTolerance (J): there any damping it takes applies, so the
// two sides stay passive up to that small constant.
constexpr double kPassivityDampingLimit = 20.0;
constexpr double kPassivityEnergyTolerance = 0.005;
// The fastest an arm's end effector moves (m/s): a hand moving a desktop arm
// as fast as it can. With the force limit it bounds the power a remote
// operator can put into the coupling.
constexpr double kFastestArmSpeed = 1.0;
// A sample numbered more than this far behind the last applied one is not
// late but of a new numbering (the remote side restarted), or the last
// applied number was a wrong one (a corrupted or forged 2^64-1): once
// kResyncSamples such samples in a row follow on from each other, the
// coupling takes up their numbering. One bad number never freezes it.
constexpr std::uint64_t kLongestSequenceJump = 10000;
constexpr int kResyncSamples = 3;

// The most energy (J) a remote arm with the force limit `force_limit` (N)
// can put into its coupling in `dt` seconds.
inline double LargestRemoteInput(double force_limit, double dt) {
    return force_limit * kFastestArmSpeed * dt;
}

// True when `sequence` lies more than kLongestSequenceJump from `last`.
inline bool SequenceJump(std::uint64_t sequence, std::uint64_t last) {
    return (sequence > last ? sequence - last : last - sequence) > kLongestSequenceJump;
}

// What the observer has summed so far.
struct PassivityState {
    double input = 0.0;       // J the local arm has put into the coupling
    double output = 0.0;      // J the coupling has given the local arm
    double dissipated = 0.0;  // J the controller has taken out
};

struct PassivityResult {
    Vector3 force{};       // the force to apply
    double damping = 0.0;  // the controller's alpha this step (N·s/m)
    double energy = 0.0;   // the observer's E after this step (J)
};

// The observer's energy: what the remote arm has put in, less what this
// side has given out.
inline double PassivityEnergy(const PassivityState& state, double remote_input) {
    return remote_input - state.output;
}

// One step of observer and controller: the coupling's `force` at `velocity`
// for `dt` seconds, with the remote input energy of the latest sample.
PassivityResult PassivityStep(PassivityState& state, const Vector3& force, const Vector3& velocity, double dt,
                              double remote_input);

// The spring-damper towards the remote state: -stiffness (x - target) -
// damping (v - target_v), target = scale * remote + offset.
Vector3 CouplingForce(const RemoteCoupling& coupling, const Vector3& position, const Vector3& velocity,
                      const Vector3& remote_position, const Vector3& remote_velocity);

// The fade's gain one step on: down towards 0 while no fresh sample is at
// hand, up towards 1 while one is, over kRemoteFadeSeconds.
double FadeGain(double gain, bool fresh, double dt);

// True when a sample numbered `sequence` may be applied after `last_applied`:
// only newer ones (a late, duplicate or reordered one never goes back).
inline bool NewerSample(std::uint64_t sequence, std::uint64_t last_applied) {
    return sequence > last_applied;
}

// The remote side's figures in a loop's statistics.
struct RemoteStats {
    std::uint64_t samples = 0;   // remote samples applied
    std::uint64_t rejected = 0;  // arrived no newer than one already applied
    double age = -1.0;           // s since the latest applied sample arrived; -1: none yet
    double gain = 0.0;           // the fade's gain, 0..1
    double passivity_energy = 0.0;
    double passivity_dissipated = 0.0;
    double passivity_input = 0.0;  // J the local arm has put into the coupling
};

class RemoteCouplingRunner {
public:
    // At the loop's start: forgets the samples of an earlier run, and takes
    // the outgoing sequence on from what the link holds, so that the remote
    // side never sees this side's numbers go back.
    void Start(const RemoteLink& link);
    // Once per cycle, before the force: takes the incoming sample when it is
    // newer, or when it is of a new numbering (see kLongestSequenceJump).
    void Receive(const RemoteLink& link, std::int64_t now_ns);
    // The loop's force limit (N), which bounds the remote input believed.
    void SetForceLimit(double newtons) { force_limit_ = newtons; }
    // The coupling's force this cycle (the first coupling of a cycle only;
    // any further one gives none, as the energy is counted once).
    Vector3 Force(const RemoteCoupling& coupling, const Vector3& position, const Vector3& velocity,
                  std::int64_t now_ns);
    // Once per cycle, after the force: this arm's state to the outgoing slot.
    void Publish(RemoteLink& link, const Vector3& position, const Vector3& velocity, std::int64_t now_ns);

    RemoteStats Stats() const;

private:
    // The loop thread's.
    RemoteSample latest_{};
    bool have_sample_ = false;
    std::uint64_t last_seen_ = 0;
    std::uint64_t out_sequence_ = 0;
    double gain_ = 0.0;
    std::int64_t last_force_ns_ = 0;
    bool used_this_cycle_ = false;
    PassivityState passivity_{};
    double force_limit_ = 10.0;
    // The remote input energy: as the remote side last reported it, as the
    // layer believes it, reported but not yet believed, and what may still
    // be believed (see the top of this file).
    double claimed_input_ = 0.0;
    double believed_input_ = 0.0;
    double pending_input_ = 0.0;
    double input_allowance_ = 0.0;
    // Samples of a jump in a row, and the number of the latest of them.
    int jump_run_ = 0;
    std::uint64_t jump_last_ = 0;

    // Anyone's.
    std::atomic<std::uint64_t> samples_{0};
    std::atomic<std::uint64_t> rejected_{0};
    std::atomic<double> age_{-1.0};
    std::atomic<double> gain_seen_{0.0};
    std::atomic<double> energy_{0.0};
    std::atomic<double> dissipated_{0.0};
    std::atomic<double> input_{0.0};
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
