// The arm's kinematic model: forward kinematics from measured joint angles to
// the end-effector position, computed on the host in single precision.
//
// The model's constants never change. Its three angle offsets are shared by
// the whole process (written by Morvex3::adjust_angles); they are atomics so
// that discovery's worker threads and Python threads never race on them.
#pragma once

#include <array>

namespace Trevu {
namespace HardwareAPI {
namespace Devices {
namespace Kinematics {

constexpr float kPi = 3.141592f;  // the value every conversion uses
constexpr float L0 = 0.14f;       // link driven by joint 2
constexpr float L1 = 0.14f;       // link driven by joint 3
constexpr float L2 = 0.165f;      // distal link joined to L0
constexpr float L3 = 0.165f;      // distal link joined to L1
constexpr float e1 = -0.052f;     // lateral offsets, used only as their sum
constexpr float e2 = 0.0765f;
constexpr float h0 = 0.18645f;                                     // height offset
constexpr float Qx = 0.0f, Qy = 0.7071f, Qz = 0.0f, Qw = 0.7071f;  // result orientation
constexpr float kEpsilon = 1e-6f;                                  // degenerate-chain threshold

using Vector3 = std::array<float, 3>;

// Position for joint angles in degrees and offsets in radians. The acos is not
// clamped: a chain that cannot close yields NaN.
Vector3 ForwardKinematics(const Vector3& joint_angles_deg, const Vector3& offsets);

// The process-wide offsets, zero until SetOffsets first runs.
Vector3 Offsets();
void SetOffsets(const Vector3& offsets);

// Offsets that make the measured pose read as the given angles (degrees).
Vector3 OffsetsFor(const Vector3& measured_deg, const Vector3& wanted_deg);

}  // namespace Kinematics
}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
