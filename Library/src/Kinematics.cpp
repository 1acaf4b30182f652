// Forward kinematics of the arm's linkage and the shared angle offsets.
#include "Trevu/HardwareAPI/Devices/Kinematics.h"

#include <atomic>
#include <cmath>

namespace Trevu {
namespace HardwareAPI {
namespace Devices {
namespace Kinematics {

namespace {

// Each offset is its own atomic, so a reader running alongside SetOffsets can see some components
// from the old set and some from the new one.
std::atomic<float> offset1{0.0f};
std::atomic<float> offset2{0.0f};
std::atomic<float> offset3{0.0f};

float Radians(float degrees) { return (degrees * kPi) / 180.0f; }

}  // namespace

// Joint angles are taken in degrees and offsets in radians. The first joint is shifted by +90°,
// and the other two are negated and shifted by −180°, before their offsets are subtracted.
Vector3 ForwardKinematics(const Vector3& joint_angles_deg, const Vector3& offsets) {
    // Example: joint angle 0° with offset 0 gives theta1 = π/2.
    const float theta1 = Radians(joint_angles_deg[0] + 90.0f) - offsets[0];
    const float theta2 = Radians(-joint_angles_deg[1] - 180.0f) - offsets[1];
    const float theta3 = Radians(-joint_angles_deg[2] - 180.0f) - offsets[2];

    const float x = static_cast<float>(L0 * std::cos(double{theta2}) - L1 * std::cos(double{theta3}));
    const float y = static_cast<float>(L0 * std::sin(double{theta2}) - L1 * std::sin(double{theta3}));
    const float phi = std::atan2(y, x);
    const float r = std::sqrt(x * x + y * y);

    float psi;
    // When r is near zero, both atan2 and the division by r below lose meaning, so psi falls back
    // to theta2.
    if (r < kEpsilon) {
        psi = theta2;
    } else {
        // Law of cosines: beta is the angle at the corner between sides r and L2, in the triangle
        // whose third side is L3.
        const float beta = std::acos((r * r + L2 * L2 - L3 * L3) / (2.0f * r * L2));
        psi = phi + kPi - beta;
    }

    const float h = L0 * std::sin(theta2) + L2 * std::sin(psi);
    const float v = L0 * std::cos(theta2) + L2 * std::cos(psi);

    const float e = e1 + e2;
    // Turns the planar pair (e, h) by theta1 about the vertical axis.
    const float a = e * std::cos(theta1) + h * std::sin(theta1);
    const float b = e * std::sin(theta1) - h * std::cos(theta1);
    const float c = v + h0;

    // Rotate (-C, B, A) by the model's orientation quaternion.
    const float p[3] = {-c, b, a};
    // The rotation matrix of the quaternion (Qx, Qy, Qz, Qw). It is a pure rotation only when that
    // quaternion has unit length.
    const float m[3][3] = {
        {1 - 2 * (Qy * Qy + Qz * Qz), 2 * (Qx * Qy - Qz * Qw), 2 * (Qx * Qz + Qy * Qw)},
        {2 * (Qx * Qy + Qz * Qw), 1 - 2 * (Qx * Qx + Qz * Qz), 2 * (Qy * Qz - Qx * Qw)},
        {2 * (Qx * Qz - Qy * Qw), 2 * (Qy * Qz + Qx * Qw), 1 - 2 * (Qx * Qx + Qy * Qy)},
    };
    Vector3 position;
    for (int row = 0; row < 3; ++row) {
        position[row] = m[row][0] * p[0] + m[row][1] * p[1] + m[row][2] * p[2];
    }
    return position;
}

Vector3 Offsets() { return {offset1.load(), offset2.load(), offset3.load()}; }

void SetOffsets(const Vector3& offsets) {
    offset1.store(offsets[0]);
    offset2.store(offsets[1]);
    offset3.store(offsets[2]);
}

// Example: theta1 = Radians(measured + 90) − Radians(measured − wanted) = Radians(wanted + 90), so
// measured angles then map as the wanted ones would. The second and third offsets are negated
// because those joints enter ForwardKinematics negated.
Vector3 OffsetsFor(const Vector3& measured_deg, const Vector3& wanted_deg) {
    return {((measured_deg[0] - wanted_deg[0]) * kPi) / 180.0f,
            -(((measured_deg[1] - wanted_deg[1]) * kPi) / 180.0f),
            -(((measured_deg[2] - wanted_deg[2]) * kPi) / 180.0f)};
}

}  // namespace Kinematics
}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
