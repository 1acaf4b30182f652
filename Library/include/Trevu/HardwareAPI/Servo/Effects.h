// Haptic effects: the forces a servo loop computes every cycle from the arm's
// position and velocity.
//
// Each effect is a small value type (nothing to free; the two that point
// outside, CompiledLaw and Coupling, point to what their owner keeps alive;
// Mesh shares an immutable geometry, which the loop thread only reads and
// never lets go of: its references live in parameter sets that controlling
// threads overwrite), so a table of them can be copied whole between threads
// and evaluated without allocating. What an effect remembers from one cycle to the next
// lives beside it in the loop (EffectMemory), not in the effect. Units: metres, metres per second, newtons;
// stiffness in N/m, damping in N·s/m.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "Trevu/HardwareAPI/Servo/ForceLaw.h"
#include "Trevu/HardwareAPI/Servo/MeshGeometry.h"
#include "Trevu/HardwareAPI/Servo/StateSnapshot.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

using Vector3 = std::array<double, 3>;

// Pulls towards a point: -stiffness (x - point) - damping v.
struct Spring {
    Vector3 point{};
    double stiffness = 0.0;
    double damping = 0.0;
};

// Resists motion everywhere: -damping v.
struct Damper {
    double damping = 0.0;
};

// A viscous medium filling a ball: -viscosity v inside it, nothing outside.
struct Viscosity {
    Vector3 center{};
    double radius = 0.0;
    double viscosity = 0.0;
};

// The same force in every cycle.
struct ConstantForce {
    Vector3 force{};
};

// A wall: the half-space behind `point` as seen along `normal` is solid. A
// one-sided spring-damper that pushes out along the normal and never pulls.
// The normal need not be of unit length (it is normalised); a zero normal
// gives no force.
struct Plane {
    Vector3 point{};
    Vector3 normal{0.0, 0.0, 1.0};
    double stiffness = 0.0;
    double damping = 0.0;
};

// A ball. Solid (inside false): pushes the arm out of it. A shell the arm is
// kept in (inside true): pushes it back in when it leaves. Pushes, never pulls.
struct Sphere {
    Vector3 center{};
    double radius = 0.0;
    double stiffness = 0.0;
    double damping = 0.0;
    bool inside = false;
};

// An axis-aligned box of edge lengths `size` around `center`; `inside` as for
// Sphere. Kept inside, each of the six faces is a wall; solid, the arm is
// pushed out through the nearest face.
struct Box {
    Vector3 center{};
    Vector3 size{};
    double stiffness = 0.0;
    double damping = 0.0;
    bool inside = false;
};

// Coulomb and viscous friction with a stick model (a bristle): the arm drags
// a virtual anchor w behind it on a spring of `stiffness`. Each cycle the
// anchor first slides, along the line to the arm, until the arm is at most
// coulomb / stiffness from it; the force is then
//     -stiffness (x - w) - viscous v.
// At rest the spring holds the arm with up to `coulomb` newtons (sticking:
// a continuous force of the position, no sign flips of a velocity that
// jitters round zero, hence no chatter); sliding, the spring is stretched to
// the full coulomb / stiffness and pulls back with exactly `coulomb`.
struct Friction {
    double coulomb = 0.0;       // N
    double viscous = 0.0;       // N·s/m
    double stiffness = 2000.0;  // N/m, of the stick spring
};

// A virtual mass: -mass a, with the acceleration a estimated from the
// measured velocity as a first-order low-pass filter of its backward
// difference: a += alpha ((v - v_prev) / dt - a), alpha = dt / (dt + tau),
// tau = 1 / (2 pi cutoff_hz), dt the time between two cycles. Zero in the
// first cycle (no earlier velocity).
struct Inertia {
    double mass = 0.0;        // kg
    double cutoff_hz = 30.0;  // of the acceleration's filter
};

// Snaps to points: towards the nearest of `count` points within `radius`,
//     -(stiffness d + damping v) (1 - (|d| / radius)^2)^2,   d = x - point,
// nothing farther than radius from every point. The profile is 1 at the
// point and falls smoothly to 0 with zero slope at the capture radius, so
// the arm feels no step on entering or leaving it.
constexpr std::size_t kMaxDetents = 8;
struct Detents {
    std::array<Vector3, kMaxDetents> points{};
    std::size_t count = 0;
    double radius = 0.0;     // m
    double stiffness = 0.0;  // N/m
    double damping = 0.0;    // N·s/m
};

// A force law of the program's own, compiled (ForceLaw.h): called every
// cycle with the cycle's input and these parameters. The function must stay
// loaded while any loop holds the effect.
struct CompiledLaw {
    TrevuForceLaw law = nullptr;
    std::array<double, TREVU_FORCE_LAW_PARAMETERS> parameters{};
};

// Couples the arm to the arm of another loop in the same process: a
// spring-damper towards the other arm's latest cycle, mapped into this arm's
// workspace,
//     target = scale x_other + offset,   target velocity = scale v_other,
//     force  = -stiffness (x - target) - damping (v - target velocity).
// The other loop's state is read from its StateSnapshot at each cycle (at
// most one of its cycles old). No force before the other loop's first cycle
// nor once it has stopped. `source` is the other loop's
// ServoLoop::Snapshot(): that loop must outlive every loop holding the effect.
struct Coupling {
    const StateSnapshot* source = nullptr;
    double stiffness = 0.0;  // N/m
    double damping = 0.0;    // N·s/m
    double scale = 1.0;
    Vector3 offset{};  // m
};

// How a RemoteCoupling keeps the exchange across a delaying network passive.
enum class Passivity : std::uint8_t {
    kNone,
    // Time-domain passivity: an observer sums the energy flowing through the
    // coupling; when it turns negative a controller adds just enough damping
    // to bring it back to zero (RemoteCoupling.h).
    kTimeDomain,
};

// Pulls the arm towards the latest state of a remote arm, which reaches the
// loop through its RemoteLink: -stiffness (x - target) - damping (v - target_v)
// with target = scale * remote_position + offset, target_v = scale *
// remote_velocity. The loop computes it (RemoteCoupling.h); without a link,
// or with no sample younger than max_age seconds, the force fades to zero.
struct RemoteCoupling {
    double stiffness = 0.0;
    double damping = 0.0;
    double scale = 1.0;
    Vector3 offset{};
    double max_age = 0.1;  // seconds since the latest sample arrived
    Passivity passivity = Passivity::kTimeDomain;
};

// A triangle mesh, touched through a proxy (a god-object): a point that
// follows the arm in free space, stops on the outside of the surface where
// the arm goes in, and slides along it towards the arm, held by one, two or
// three of the triangles' planes at once (a face, an edge, an inside corner).
// Each cycle it moves from where it was towards the arm along a path checked
// against the mesh, so a thin wall crossed within one cycle still holds it on
// the side the arm came from. In contact,
//     force = stiffness (proxy - x) - damping v,
// the damping weakening the push down to nothing but never turning it into a
// pull. With friction mu > 0 the proxy sticks while the force's tangential
// part is within mu times its normal part, and otherwise slides, lagging so
// that it stays on that cone. With a radius the proxy is a ball (a finger)
// whose centre is held that far out of the surface: the arm feels the mesh
// once within the radius of it, and rounded at its edges and corners. The
// geometry (MeshGeometry.h) is in the mesh's
// own frame, placed into the arm's by
//     x_arm = position + scale R(rotation) x_mesh,   rotation (w, x, y, z).
// An arm that starts inside a closed mesh feels nothing until it leaves.
// With shading, the force is shaded (a faceted sphere feels round): while
// one face holds the proxy, the part of proxy - x along that face's normal
// is turned, its length kept, to the face's corners' vertex normals
// interpolated (barycentric) at the contact (MeshGeometry::ShadedNormal);
// the rest of the force, the proxy and its path stay as they are. Held by
// an edge or an inside corner, or a ball on a triangle's edge, the force is
// not shaded.
struct Mesh {
    std::shared_ptr<const MeshGeometry> geometry;        // none: no force
    double stiffness = 0.0;                              // N/m
    double damping = 0.0;                                // N·s/m
    double friction = 0.0;                               // mu, of the cone
    double radius = 0.0;                                 // m, of the proxy's ball (0: a point)
    Vector3 position{};                                  // m
    std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};  // need not be of unit length
    double scale = 1.0;
    bool shading = false;  // force shading from the vertex normals
};

using Effect = std::variant<Spring, Damper, Viscosity, ConstantForce, Plane, Sphere, Box, Friction, Inertia,
                            Detents, CompiledLaw, Coupling, RemoteCoupling, Mesh>;

// The force of one effect at a position and velocity. Effects that remember
// earlier cycles (Friction, Inertia) start afresh; those that need more of
// the cycle (CompiledLaw, Coupling) see it at time 0. A RemoteCoupling gives
// none here: it needs the loop's link and its own state; nor does a Mesh,
// whose proxy starts at the position.
Vector3 Force(const Effect& effect, const Vector3& position, const Vector3& velocity);

// What a servo cycle knows when it computes its forces.
struct EffectInput {
    double time = 0.0;    // s since the loop started
    double period = 0.0;  // the loop's period, s
    Vector3 position{};
    Vector3 velocity{};
    // From a handle read beside the arm, when there is one (has_handle).
    bool has_handle = false;
    std::array<double, 4> orientation{};
    std::uint32_t buttons = 0;
};

// What an effect keeps from one cycle to the next, one per effect of a loop.
// Fresh (primed false) when the effect is new in its place.
struct EffectMemory {
    bool primed = false;
    double time = 0.0;
    Vector3 anchor{};          // Friction: the stick anchor
    Vector3 velocity{};        // Inertia: the last velocity
    Vector3 acceleration{};    // Inertia: the filtered acceleration
    Snapshot source{};         // Coupling: the last whole copy of the other loop
    Vector3 proxy{};           // Mesh: the proxy, in the mesh's frame
    Vector3 proxy_position{};  // Mesh: the proxy, in the arm's frame
};

// Moves a mesh's proxy from `proxy` towards `goal` (both in the mesh's
// frame) as one cycle does, `radius` the proxy's (in the mesh's frame),
// `friction` the cone's mu: where it ends, and whether the surface holds it
// (contact). Allocates nothing.
Vector3 MoveProxy(const MeshGeometry& mesh, const Vector3& proxy, const Vector3& goal, double radius,
                  double friction, bool& contact);

// The force of one effect in a cycle, with its memory.
Vector3 Force(const Effect& effect, const EffectInput& input, EffectMemory& memory);

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
