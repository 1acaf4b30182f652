// The Mesh effect's force: its proxy moved for one cycle (MeshProxy.cpp).
#pragma once

#include <cstdint>

#include "Trevu/HardwareAPI/Servo/Effects.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

// What holds a proxy where MoveProxy left it: no plane (free), one (the
// triangle `face`, through the plane of outward unit `normal`, the face's
// own or, for a ball, the way out from the triangle's edge or corner), or
// more (planes > 1: an edge between faces, an inside corner).
struct ProxyHold {
    int planes = 0;
    std::uint32_t face = 0;
    Vector3 normal{};
};

// MoveProxy (Effects.h), also telling what holds the proxy.
Vector3 MoveProxy(const MeshGeometry& mesh, const Vector3& proxy, const Vector3& goal, double radius,
                  double friction, bool& contact, ProxyHold& held);

// The force of a Mesh at the arm's position and velocity; memory.proxy is
// its proxy from the last cycle (the arm's position when not primed).
Vector3 MeshForce(const Mesh& mesh, const Vector3& position, const Vector3& velocity, EffectMemory& memory);

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
