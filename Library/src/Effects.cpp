// Effects: the force of each kind of effect, evaluated every servo cycle.
#include "Trevu/HardwareAPI/Servo/Effects.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "MeshProxy.h"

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

constexpr double kPi = 3.14159265358979323846;

struct Evaluate {
    const Vector3& position;
    const Vector3& velocity;
    const EffectInput& input;
    EffectMemory& memory;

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

    Vector3 operator()(const Friction& friction) const {
        if (!memory.primed) memory.anchor = position;
        Vector3 stretch = Difference(position, memory.anchor);
        // The anchor slides first, so that the spring never pulls with more
        // than coulomb (also when the effect's numbers changed meanwhile).
        const double reach = friction.stiffness > 0.0 ? friction.coulomb / friction.stiffness : 0.0;
        const double length = Norm(stretch);
        if (length > reach) {
            stretch = length > 0.0 && std::isfinite(length) ? Scaled(stretch, reach / length) : Vector3{};
            memory.anchor = Difference(position, stretch);
        }
        Vector3 force;
        for (std::size_t i = 0; i < 3; ++i)
            force[i] = -friction.stiffness * stretch[i] - friction.viscous * velocity[i];
        return force;
    }

    Vector3 operator()(const Inertia& inertia) const {
        const double dt = input.time - memory.time;
        if (memory.primed && dt > 0.0) {
            const double tau = inertia.cutoff_hz > 0.0 ? 1.0 / (2.0 * kPi * inertia.cutoff_hz) : 0.0;
            const double alpha = dt / (dt + tau);
            for (std::size_t i = 0; i < 3; ++i) {
                const double raw = (velocity[i] - memory.velocity[i]) / dt;
                memory.acceleration[i] += alpha * (raw - memory.acceleration[i]);
            }
        } else if (!memory.primed) {
            memory.acceleration = {};
        }
        memory.velocity = velocity;
        memory.time = input.time;
        return Scaled(memory.acceleration, -inertia.mass);
    }

    Vector3 operator()(const Detents& detents) const {
        const Vector3* nearest = nullptr;
        double distance = 0.0;
        for (std::size_t i = 0; i < detents.count && i < kMaxDetents; ++i) {
            const double d = Norm(Difference(position, detents.points[i]));
            if (d < detents.radius && (nearest == nullptr || d < distance)) {
                nearest = &detents.points[i];
                distance = d;
            }
        }
        if (nearest == nullptr) return {};
        const double ratio = distance / detents.radius;
        const double weight = (1.0 - ratio * ratio) * (1.0 - ratio * ratio);
        const Vector3 offset = Difference(position, *nearest);
        Vector3 force;
        for (std::size_t i = 0; i < 3; ++i)
            force[i] = -(detents.stiffness * offset[i] + detents.damping * velocity[i]) * weight;
        return force;
    }

    Vector3 operator()(const CompiledLaw& compiled) const {
        if (compiled.law == nullptr) return {};
        double in[TREVU_FORCE_LAW_INPUT_SIZE] = {};
        in[TREVU_FORCE_LAW_TIME] = input.time;
        for (std::size_t i = 0; i < 3; ++i) {
            in[TREVU_FORCE_LAW_POSITION + i] = position[i];
            in[TREVU_FORCE_LAW_VELOCITY + i] = velocity[i];
        }
        if (input.has_handle) {
            for (std::size_t i = 0; i < 4; ++i) in[TREVU_FORCE_LAW_ORIENTATION + i] = input.orientation[i];
            in[TREVU_FORCE_LAW_BUTTONS] = static_cast<double>(input.buttons);
            in[TREVU_FORCE_LAW_HAS_HANDLE] = 1.0;
        }
        in[TREVU_FORCE_LAW_PERIOD] = input.period;
        // A copy: the law may not write into the effect's own parameters.
        double parameters[TREVU_FORCE_LAW_PARAMETERS];
        for (std::size_t i = 0; i < TREVU_FORCE_LAW_PARAMETERS; ++i) parameters[i] = compiled.parameters[i];
        double force[3] = {0.0, 0.0, 0.0};
        compiled.law(in, parameters, force);
        return {force[0], force[1], force[2]};
    }

    Vector3 operator()(const Coupling& coupling) const {
        if (coupling.source == nullptr) return {};
        // A copy torn by a write under way is dropped: the last whole one serves.
        if (!coupling.source->Read(memory.source) && !memory.primed) return {};
        const Snapshot& other = memory.source;
        if (!other.running || other.cycle == 0) return {};
        Vector3 force;
        for (std::size_t i = 0; i < 3; ++i) {
            const double target = coupling.scale * other.position[i] + coupling.offset[i];
            const double target_velocity = coupling.scale * other.velocity[i];
            force[i] = -coupling.stiffness * (position[i] - target) -
                       coupling.damping * (velocity[i] - target_velocity);
        }
        return force;
    }

    Vector3 operator()(const RemoteCoupling&) const { return {}; }

    Vector3 operator()(const Mesh& mesh) const { return MeshForce(mesh, position, velocity, memory); }
};

}  // namespace

Vector3 Force(const Effect& effect, const Vector3& position, const Vector3& velocity) {
    EffectInput input;
    input.position = position;
    input.velocity = velocity;
    EffectMemory memory;
    return Force(effect, input, memory);
}

Vector3 Force(const Effect& effect, const EffectInput& input, EffectMemory& memory) {
    const Vector3 force = std::visit(Evaluate{input.position, input.velocity, input, memory}, effect);
    memory.primed = true;
    return force;
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
