// Effects: the force of each kind of effect, evaluated every servo cycle.
#include "Trevu/HardwareAPI/Servo/Effects.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace {

double Dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vector3 Scaled(const Vector3& a, double factor) { return {a[0] * factor, a[1] * factor, a[2] * factor}; }

double Largest(const Vector3& a) { return std::max({std::fabs(a[0]), std::fabs(a[1]), std::fabs(a[2])}); }

// `a` divided by its largest component: its squared length then lies between
// 1 and 3, where a finite vector's square neither overflows (1e160 squared)
// nor underflows to zero (1e-170 squared). False for a zero, infinite or NaN
// vector.
bool ScaledDown(const Vector3& a, Vector3& scaled) {
    const double largest = Largest(a);
    if (!(largest > 0.0) || !std::isfinite(largest)) return false;
    scaled = {a[0] / largest, a[1] / largest, a[2] / largest};
    return std::isfinite(Dot(scaled, scaled));
}

// The length of `a`, without overflow or underflow on the way.
double Norm(const Vector3& a) {
    Vector3 scaled;
    if (!ScaledDown(a, scaled)) return std::sqrt(Dot(a, a));  // 0, infinity or NaN as they are
    return Largest(a) * std::sqrt(Dot(scaled, scaled));
}

// `a` at unit length; false when it has no direction (zero, infinite, NaN).
bool Unit(const Vector3& a, Vector3& unit) {
    Vector3 scaled;
    if (!ScaledDown(a, scaled)) return false;
    unit = Scaled(scaled, 1.0 / std::sqrt(Dot(scaled, scaled)));
    return true;
}

Vector3 Difference(const Vector3& a, const Vector3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// A one-sided spring-damper along the unit direction `push`: `depth` metres
// into the surface. It pushes out, and its damping may weaken the push down
// to nothing but never turns it into a pull.
Vector3 Wall(const Vector3& push, double depth, const Vector3& velocity, double stiffness, double damping) {
    if (!(depth > 0.0)) return {};
    const double magnitude = stiffness * depth - damping * Dot(velocity, push);
    if (!(magnitude > 0.0)) return {};
    return Scaled(push, magnitude);
}

struct Evaluate {
    const Vector3& position;
    const Vector3& velocity;

    Vector3 operator()(const Spring& spring) const {
        const Vector3 offset = Difference(position, spring.point);
        Vector3 force;
        for (std::size_t i = 0; i < 3; ++i)
            force[i] = -spring.stiffness * offset[i] - spring.damping * velocity[i];
        return force;
    }

    Vector3 operator()(const Damper& damper) const { return Scaled(velocity, -damper.damping); }

    Vector3 operator()(const Viscosity& field) const {
        if (Norm(Difference(position, field.center)) > field.radius) return {};
        return Scaled(velocity, -field.viscosity);
    }

    Vector3 operator()(const ConstantForce& constant) const { return constant.force; }

    Vector3 operator()(const Plane& plane) const {
        Vector3 push;
        if (!Unit(plane.normal, push)) return {};
        return Wall(push, Dot(Difference(plane.point, position), push), velocity, plane.stiffness,
                    plane.damping);
    }

    Vector3 operator()(const Sphere& sphere) const {
        const Vector3 offset = Difference(position, sphere.center);
        const double distance = Norm(offset);
        // At the very centre every way out is as short: take +z.
        Vector3 push{0.0, 0.0, 1.0};
        Unit(offset, push);
        if (sphere.inside) {
            if (!(distance > sphere.radius)) return {};
            return Wall(Scaled(push, -1.0), distance - sphere.radius, velocity, sphere.stiffness,
                        sphere.damping);
        }
        if (!(distance < sphere.radius)) return {};
        return Wall(push, sphere.radius - distance, velocity, sphere.stiffness, sphere.damping);
    }

    Vector3 operator()(const Box& box) const {
        const Vector3 offset = Difference(position, box.center);
        if (box.inside) {
            // Six walls, each pushing back towards the centre.
            Vector3 force{};
            for (std::size_t i = 0; i < 3; ++i) {
                const double half = box.size[i] / 2.0;
                Vector3 push{};
                push[i] = offset[i] > 0.0 ? -1.0 : 1.0;
                const Vector3 wall =
                    Wall(push, std::fabs(offset[i]) - half, velocity, box.stiffness, box.damping);
                force[i] += wall[i];
            }
            return force;
        }
        // Solid: out through the face nearest to the position (the lowest axis on a tie).
        std::size_t axis = 3;
        double depth = 0.0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double inward = box.size[i] / 2.0 - std::fabs(offset[i]);
            if (!(inward > 0.0)) return {};
            if (axis == 3 || inward < depth) {
                axis = i;
                depth = inward;
            }
        }
        Vector3 push{};
        push[axis] = offset[axis] >= 0.0 ? 1.0 : -1.0;
        return Wall(push, depth, velocity, box.stiffness, box.damping);
    }

    Vector3 operator()(const RemoteCoupling&) const { return {}; }
};

}  // namespace

Vector3 Force(const Effect& effect, const Vector3& position, const Vector3& velocity) {
    return std::visit(Evaluate{position, velocity}, effect);
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
