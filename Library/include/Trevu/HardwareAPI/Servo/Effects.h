// Haptic effects: the forces a servo loop computes every cycle from the arm's
// position and velocity.
//
// Each effect is a small value type (no pointers, nothing to free), so a table
// of them can be copied whole between threads and evaluated without
// allocating. Units: metres, metres per second, newtons; stiffness in N/m,
// damping in N·s/m.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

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

using Effect = std::variant<Spring, Damper, Viscosity, ConstantForce, Plane, Sphere, Box, RemoteCoupling>;

// The force of one effect at a position and velocity. A RemoteCoupling gives
// none here: it needs the loop's link and its own state.
Vector3 Force(const Effect& effect, const Vector3& position, const Vector3& velocity);

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
