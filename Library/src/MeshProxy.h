// The Mesh effect's force: its proxy moved for one cycle (MeshProxy.cpp).
#pragma once

#include "Trevu/HardwareAPI/Servo/Effects.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

// The force of a Mesh at the arm's position and velocity; memory.proxy is
// its proxy from the last cycle (the arm's position when not primed).
Vector3 MeshForce(const Mesh& mesh, const Vector3& position, const Vector3& velocity, EffectMemory& memory);

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
