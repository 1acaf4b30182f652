// Effects: the force of each kind of effect, evaluated every servo cycle.
#include "Trevu/HardwareAPI/Servo/Effects.h"

#include <cmath>
#include <cstddef>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace {

double Dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double Norm(const Vector3& a) { return std::sqrt(Dot(a, a)); }

Vector3 Scaled(const Vector3& a, double factor) { return {a[0] * factor, a[1] * factor, a[2] * factor}; }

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
        const double length = Norm(plane.normal);
        if (!(length > 0.0)) return {};
        const Vector3 push = Scaled(plane.normal, 1.0 / length);
        return Wall(push, Dot(Difference(plane.point, position), push), velocity, plane.stiffness,
                    plane.damping);
    }

    Vector3 operator()(const Sphere& sphere) const {
        const Vector3 offset = Difference(position, sphere.center);
        const double distance = Norm(offset);
        if (sphere.inside) {
            if (!(distance > sphere.radius)) return {};
            return Wall(Scaled(offset, -1.0 / distance), distance - sphere.radius, velocity, sphere.stiffness,
                        sphere.damping);
        }
        if (!(distance < sphere.radius)) return {};
        // At the very centre every way out is as short: take +z.
        const Vector3 push = distance > 0.0 ? Scaled(offset, 1.0 / distance) : Vector3{0.0, 0.0, 1.0};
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
};

}  // namespace

Vector3 Force(const Effect& effect, const Vector3& position, const Vector3& velocity) {
    return std::visit(Evaluate{position, velocity}, effect);
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
