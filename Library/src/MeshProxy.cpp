// The proxy of a Mesh: its move in each cycle, constrained by the planes of
// the triangles it meets, its friction cone, and the force it gives.
#include "MeshProxy.h"

#include <cmath>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace {

// Passes of a cycle's move: each starts free of constraints from where the
// last one ended, so that the proxy rounds an outside edge within one cycle.
constexpr int kPasses = 3;
// Segment queries in one cycle, at most: a bound on a cycle's cost.
constexpr int kMostQueries = 12;

double Dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vector3 Sub(const Vector3& a, const Vector3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vector3 Add(const Vector3& a, const Vector3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vector3 Scaled(const Vector3& a, double f) { return {a[0] * f, a[1] * f, a[2] * f}; }
double Length(const Vector3& a) { return std::sqrt(Dot(a, a)); }
Vector3 Cross(const Vector3& a, const Vector3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A plane the proxy is held on: normal . x = offset, the solid behind it;
// `face` the triangle whose hit gave it.
struct Constraint {
    Vector3 normal;
    double offset;
    std::uint32_t face;
};

// What holds the proxy where a move left it: `count` of `planes`.
void Hold(ProxyHold& held, const Constraint planes[3], int count) {
    held.planes = count;
    if (count > 0) {
        held.face = planes[0].face;
        held.normal = planes[0].normal;
    }
}

// Solves the symmetric system g lambda = r of `count` (1 to 3) unknowns;
// false when it is singular.
bool Solve(const double g[3][3], const double r[3], int count, double lambda[3]) {
    if (count == 1) {
        lambda[0] = r[0] / g[0][0];
        return true;
    }
    if (count == 2) {
        const double det = g[0][0] * g[1][1] - g[0][1] * g[1][0];
        if (!(std::fabs(det) > 1e-12)) return false;
        lambda[0] = (r[0] * g[1][1] - g[0][1] * r[1]) / det;
        lambda[1] = (g[0][0] * r[1] - r[0] * g[1][0]) / det;
        return true;
    }
    auto det3 = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double det = det3(g);
    if (!(std::fabs(det) > 1e-12)) return false;
    for (int column = 0; column < 3; ++column) {
        double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i][j] = j == column ? r[i] : g[i][j];
        lambda[column] = det3(m) / det;
    }
    return true;
}

// The point nearest to `goal` on every plane of `planes` (Lagrange
// multipliers: x = goal - sum lambda_i n_i). A plane that would pull the
// point into the solid (lambda_i > 0) or that the others make redundant is
// let go of, and `count` shrinks.
Vector3 Constrained(const Vector3& goal, Constraint planes[3], int& count) {
    while (count > 0) {
        double g[3][3], r[3], lambda[3];
        for (int i = 0; i < count; ++i) {
            r[i] = Dot(planes[i].normal, goal) - planes[i].offset;
            for (int j = 0; j < count; ++j) g[i][j] = Dot(planes[i].normal, planes[j].normal);
        }
        int drop = -1;
        if (!Solve(g, r, count, lambda)) {
            drop = count - 1;  // parallel to, or on the line of, the others
        } else {
            double largest = 0.0;
            for (int i = 0; i < count; ++i) {
                if (lambda[i] > largest) {
                    largest = lambda[i];
                    drop = i;
                }
            }
        }
        if (drop < 0) {
            Vector3 point = goal;
            for (int i = 0; i < count; ++i) point = Sub(point, Scaled(planes[i].normal, lambda[i]));
            return point;
        }
        for (int i = drop; i + 1 < count; ++i) planes[i] = planes[i + 1];
        --count;
    }
    return goal;
}

// The move without friction: from `proxy` towards `goal`, sliding along
// whatever it meets.
Vector3 Slide(const MeshGeometry& mesh, Vector3 proxy, const Vector3& goal, double radius, int& queries,
              ProxyHold& held) {
    const double eps = mesh.Tolerance();
    held = ProxyHold{};
    for (int pass = 0; pass < kPasses; ++pass) {
        const Vector3 start = proxy;
        Constraint planes[3];
        int count = 0;
        for (;;) {
            const Vector3 target = Constrained(goal, planes, count);
            Hold(held, planes, count);
            if (queries >= kMostQueries) return proxy;
            ++queries;
            MeshGeometry::Hit hit;
            if (!mesh.FirstHit(proxy, target, hit, radius)) {
                proxy = target;
                break;
            }
            proxy = hit.point;
            // Held by three planes (a corner), or by one it holds already
            // (rounding): it stays where it met the surface.
            if (count == 3) {
                held.planes = 4;
                return proxy;
            }
            const double offset = Dot(hit.normal, hit.point);
            for (int i = 0; i < count; ++i) {
                if (Dot(hit.normal, planes[i].normal) > 1.0 - 1e-12 &&
                    std::fabs(offset - planes[i].offset) <= eps)
                    return proxy;
            }
            planes[count++] = Constraint{hit.normal, offset, hit.face};
            Hold(held, planes, count);
        }
        // Free (at the goal), or settled where the last pass left it.
        if (count == 0 || Length(Sub(proxy, start)) <= eps) return proxy;
    }
    return proxy;
}

// `v` turned by the unit quaternion (w, x, y, z), or by its inverse.
Vector3 Rotated(const std::array<double, 4>& q, const Vector3& v, bool inverse) {
    const Vector3 axis = inverse ? Vector3{-q[1], -q[2], -q[3]} : Vector3{q[1], q[2], q[3]};
    const Vector3 t = Scaled(Cross(axis, v), 2.0);
    return Add(Add(v, Scaled(t, q[0])), Cross(axis, t));
}

// The spring's stretch with force shading: its part along the normal of the
// one face that holds the proxy turned to that face's shaded normal at the
// contact, its length kept; the tangential part (friction's) as it is. A
// proxy held by two or three planes (an edge, an inside corner), or a ball
// resting on a triangle's edge or corner, keeps its stretch. `goal` is the
// arm in the mesh's frame.
Vector3 Shaded(const MeshGeometry& geometry, const Vector3& proxy, const Vector3& goal, double radius,
               ProxyHold held, const std::array<double, 4>& rotation, const Vector3& stretch) {
    if (held.planes == 0) {
        // In contact, yet the last move met nothing: it slid on the
        // friction cone to a point on the surface. The face it rests on is
        // the first that the way to the arm enters.
        MeshGeometry::Hit hit;
        if (!geometry.FirstHit(proxy, goal, hit, radius)) return stretch;
        held.planes = 1;
        held.face = hit.face;
        held.normal = hit.normal;
    }
    if (held.planes != 1) return stretch;
    const Vector3 normal = geometry.Normal(held.face);
    if (!(Dot(normal, held.normal) > 1.0 - 1e-9)) return stretch;
    const Vector3 contact = Sub(proxy, Scaled(normal, radius));  // on the face itself
    const Vector3 shaded = geometry.ShadedNormal(held.face, contact);
    const Vector3 out = Rotated(rotation, normal, false);
    const double along = Dot(stretch, out);
    return Add(stretch, Scaled(Sub(Rotated(rotation, shaded, false), out), along));
}

}  // namespace

Vector3 MoveProxy(const MeshGeometry& mesh, const Vector3& proxy, const Vector3& goal, double radius,
                  double friction, bool& contact) {
    ProxyHold held;
    return MoveProxy(mesh, proxy, goal, radius, friction, contact, held);
}

Vector3 MoveProxy(const MeshGeometry& mesh, const Vector3& proxy, const Vector3& goal, double radius,
                  double friction, bool& contact, ProxyHold& held) {
    const double eps = mesh.Tolerance();
    int queries = 0;
    const Vector3 free = Slide(mesh, proxy, goal, radius, queries, held);
    const double depth = Length(Sub(free, goal));
    contact = depth > eps;
    if (!contact) held = ProxyHold{};
    if (!contact || !(friction > 0.0)) return free;
    // The cone, around the direction in which the surface pushes.
    const Vector3 normal = Scaled(Sub(free, goal), 1.0 / depth);
    // Friction acts from where the proxy met the surface (where it was, if on it already).
    MeshGeometry::Hit hit;
    const bool met_face = mesh.FirstHit(proxy, goal, hit, radius);
    const Vector3 met = met_face ? hit.point : proxy;
    const Vector3 stretch = Sub(met, goal);
    const double normal_part = Dot(stretch, normal);
    if (!(normal_part > 0.0)) return free;
    const Vector3 tangential = Sub(stretch, Scaled(normal, normal_part));
    const double tangential_part = Length(tangential);
    if (tangential_part <= friction * normal_part) {  // sticks
        held = ProxyHold{};
        if (met_face) {
            held.planes = 1;
            held.face = hit.face;
            held.normal = hit.normal;
        }
        return met;
    }
    // Slides, lagging behind the frictionless point by mu times the depth;
    // the way there is checked against the mesh like any other.
    const Vector3 lagging = Add(free, Scaled(tangential, friction * depth / tangential_part));
    const Vector3 moved = Slide(mesh, met, lagging, radius, queries, held);
    contact = Length(Sub(moved, goal)) > eps;
    if (!contact) held = ProxyHold{};
    return moved;
}

Vector3 MeshForce(const Mesh& mesh, const Vector3& position, const Vector3& velocity, EffectMemory& memory) {
    if (!mesh.geometry || !(mesh.scale > 0.0) || !std::isfinite(mesh.scale)) {
        memory.proxy_position = position;
        return {};
    }
    std::array<double, 4> rotation = mesh.rotation;
    const double norm = std::sqrt(rotation[0] * rotation[0] + rotation[1] * rotation[1] +
                                  rotation[2] * rotation[2] + rotation[3] * rotation[3]);
    if (norm > 0.0 && std::isfinite(norm)) {
        for (double& component : rotation) component /= norm;
    } else {
        rotation = {1.0, 0.0, 0.0, 0.0};
    }
    const Vector3 goal = Scaled(Rotated(rotation, Sub(position, mesh.position), true), 1.0 / mesh.scale);
    for (double value : goal) {
        if (!std::isfinite(value)) {
            memory.proxy_position = position;
            return {};
        }
    }
    if (!memory.primed) memory.proxy = goal;
    bool contact = false;
    ProxyHold held;
    const double radius = mesh.radius > 0.0 && std::isfinite(mesh.radius) ? mesh.radius / mesh.scale : 0.0;
    memory.proxy = MoveProxy(*mesh.geometry, memory.proxy, goal, radius, mesh.friction, contact, held);
    memory.proxy_position = Add(mesh.position, Scaled(Rotated(rotation, memory.proxy, false), mesh.scale));
    if (!contact) return {};
    Vector3 stretch = Sub(memory.proxy_position, position);
    if (mesh.shading) stretch = Shaded(*mesh.geometry, memory.proxy, goal, radius, held, rotation, stretch);
    Vector3 force = Sub(Scaled(stretch, mesh.stiffness), Scaled(velocity, mesh.damping));
    // Damping may weaken the push to nothing, never turn it into a pull.
    const double length = Length(stretch);
    if (length > 0.0) {
        const Vector3 out = Scaled(stretch, 1.0 / length);
        const double along = Dot(force, out);
        if (along < 0.0) force = Sub(force, Scaled(out, along));
    }
    return force;
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
