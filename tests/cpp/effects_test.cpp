// Effects: each kind's force at a table of positions and velocities, against
// values worked out by hand.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <tuple>

#include "Trevu/HardwareAPI/Servo/Effects.h"

namespace {

using namespace Trevu::HardwareAPI::Servo;

struct Case {
    std::string name;
    Effect effect;
    Vector3 position;
    Vector3 velocity;
    Vector3 expected;
};

class EffectForce : public ::testing::TestWithParam<Case> {};

TEST_P(EffectForce, MatchesTheHandWorkedValue) {
    const Case& c = GetParam();
    const Vector3 force = Force(c.effect, c.position, c.velocity);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(force[axis], c.expected[axis], 1e-9) << c.name << " axis " << axis;
    }
}

const double kHalfRoot2 = std::sqrt(0.5);

INSTANTIATE_TEST_SUITE_P(
    Table, EffectForce,
    ::testing::Values(
        Case{"spring", Spring{{0.1, 0, 0}, 100, 2}, {0, 0.05, 0}, {0.1, 0, 0}, {9.8, -5, 0}},
        Case{"damper", Damper{3}, {1, 1, 1}, {1, -2, 0.5}, {-3, 6, -1.5}},
        Case{"viscosity_inside", Viscosity{{0, 0, 0}, 0.1, 4}, {0.05, 0, 0}, {1, 0, 0}, {-4, 0, 0}},
        Case{"viscosity_outside", Viscosity{{0, 0, 0}, 0.1, 4}, {0.2, 0, 0}, {1, 0, 0}, {0, 0, 0}},
        Case{"constant", ConstantForce{{1, 2, 3}}, {5, 5, 5}, {1, 1, 1}, {1, 2, 3}},
        Case{
            "plane_in_wall", Plane{{0, 0, 0}, {0, 0, 2}, 1000, 10}, {0.3, 0.3, -0.01}, {0, 0, 0}, {0, 0, 10}},
        Case{"plane_moving_in",
             Plane{{0, 0, 0}, {0, 0, 1}, 1000, 10},
             {0, 0, -0.01},
             {0, 0, -0.1},
             {0, 0, 11}},
        Case{"plane_never_pulls", Plane{{0, 0, 0}, {0, 0, 1}, 1000, 10}, {0, 0, -0.01}, {0, 0, 2}, {0, 0, 0}},
        Case{"plane_in_front", Plane{{0, 0, 0}, {0, 0, 1}, 1000, 10}, {0, 0, 0.01}, {0, 0, -1}, {0, 0, 0}},
        Case{"plane_tilted", Plane{{0, 0, 0}, {1, 1, 0}, 100, 0}, {-0.01, -0.01, 0}, {0, 0, 0}, {1, 1, 0}},
        Case{"plane_raised", Plane{{0, 0, 0.1}, {0, 0, 1}, 100, 0}, {0, 0, 0.05}, {0, 0, 0}, {0, 0, 5}},
        Case{
            "sphere_solid_inside", Sphere{{0, 0, 0}, 0.1, 100, 0, false}, {0, 0.05, 0}, {0, 0, 0}, {0, 5, 0}},
        Case{"sphere_solid_outside",
             Sphere{{0, 0, 0}, 0.1, 100, 0, false},
             {0, 0.15, 0},
             {0, 0, 0},
             {0, 0, 0}},
        Case{"sphere_solid_centre", Sphere{{0, 0, 0}, 0.1, 100, 0, false}, {0, 0, 0}, {0, 0, 0}, {0, 0, 10}},
        Case{"sphere_solid_damped",
             Sphere{{1, 0, 0}, 0.1, 100, 20, false},
             {1.06, 0, 0},
             {-0.1, 0, 0},
             {6, 0, 0}},
        Case{"sphere_shell_outside",
             Sphere{{0, 0, 0}, 0.1, 100, 0, true},
             {0, 0.15, 0},
             {0, 0, 0},
             {0, -5, 0}},
        Case{"sphere_shell_inside", Sphere{{0, 0, 0}, 0.1, 100, 0, true}, {0, 0.05, 0}, {0, 0, 0}, {0, 0, 0}},
        Case{"box_solid_near_x",
             Box{{0, 0, 0}, {0.2, 0.2, 0.2}, 100, 0, false},
             {0.09, 0.02, 0},
             {0, 0, 0},
             {1, 0, 0}},
        Case{"box_solid_near_minus_z",
             Box{{0, 0, 1}, {0.2, 0.4, 0.2}, 100, 0, false},
             {0, 0.1, 0.93},
             {0, 0, 0},
             {0, 0, -3}},
        Case{"box_solid_outside",
             Box{{0, 0, 0}, {0.2, 0.2, 0.2}, 100, 0, false},
             {0.2, 0, 0},
             {0, 0, 0},
             {0, 0, 0}},
        Case{"box_cage_corner",
             Box{{0, 0, 0}, {0.2, 0.2, 0.2}, 100, 0, true},
             {0.15, -0.12, 0},
             {0, 0, 0},
             {-5, 2, 0}},
        Case{"box_cage_inside",
             Box{{0, 0, 0}, {0.2, 0.2, 0.2}, 100, 0, true},
             {0.05, -0.05, 0},
             {0, 0, 0},
             {0, 0, 0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Normals of any finite length, from the smallest subnormal to near the
// largest double, make the same wall: their squared length would underflow
// to zero or overflow to infinity if it were taken as it is.
struct NormalCase {
    std::string name;
    Vector3 direction;  // its largest component is 1
    Vector3 unit;
};

class PlaneNormalScale : public ::testing::TestWithParam<std::tuple<NormalCase, double>> {};

TEST_P(PlaneNormalScale, GivesTheForceOfTheUnitNormal) {
    const NormalCase& c = std::get<0>(GetParam());
    const double scale = std::get<1>(GetParam());
    const Vector3 normal{c.direction[0] * scale, c.direction[1] * scale, c.direction[2] * scale};
    // 10 mm behind the surface along the normal, stiffness 1000 N/m: 10 N.
    const Vector3 position{-0.01 * c.unit[0], -0.01 * c.unit[1], -0.01 * c.unit[2]};
    const Vector3 force = Force(Plane{{0, 0, 0}, normal, 1000, 0}, position, {0, 0, 0});
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(force[axis], 10 * c.unit[axis], 1e-9) << axis;
}

std::string NormalCaseName(const ::testing::TestParamInfo<std::tuple<NormalCase, double>>& info) {
    // 1e-170 reads 1em170, 1.7e+308 1_7e308.
    std::string scale;
    for (char c : ::testing::PrintToString(std::get<1>(info.param))) {
        if (std::isalnum(static_cast<unsigned char>(c))) scale += c;
        if (c == '-') scale += 'm';
        if (c == '.') scale += '_';
    }
    return std::get<0>(info.param).name + "_" + scale;
}

INSTANTIATE_TEST_SUITE_P(
    Range, PlaneNormalScale,
    ::testing::Combine(::testing::Values(NormalCase{"z", {0, 0, 1}, {0, 0, 1}},
                                         NormalCase{"minus_x", {-1, 0, 0}, {-1, 0, 0}},
                                         NormalCase{"diagonal", {1, 1, 0}, {kHalfRoot2, kHalfRoot2, 0}},
                                         NormalCase{"oblique", {0.5, 1, 1}, {1.0 / 3, 2.0 / 3, 2.0 / 3}}),
                       ::testing::Values(1e-323, 1e-310, 1e-170, 1e-3, 1.0, 1e160, 1e300, 1.7e308)),
    NormalCaseName);

// Spheres and viscous balls whose centre offsets square beyond the double range.
INSTANTIATE_TEST_SUITE_P(
    Range, EffectForce,
    ::testing::Values(
        Case{"sphere_solid_far_centre",
             Sphere{{1e200, 0, 0}, 2e200, 1e-200, 0, false},
             {0, 0, 0},
             {0, 0, 0},
             {-1, 0, 0}},
        Case{"sphere_shell_far_outside",
             Sphere{{0, 0, 0}, 1e200, 1e-200, 0, true},
             {0, 3e200, 0},
             {0, 0, 0},
             {0, -2, 0}},
        Case{"sphere_solid_near_centre",
             Sphere{{0, 0, 0}, 0.1, 100, 0, false},
             {0, 1e-170, 0},
             {0, 0, 0},
             {0, 10, 0}},
        Case{"viscosity_far_centre", Viscosity{{1e200, 0, 0}, 2e200, 4}, {0, 0, 0}, {1, 0, 0}, {-4, 0, 0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(EffectForceTilted, PushesAlongTheUnitNormal) {
    // Depth 0.02 / sqrt(2) along (1, 1, 0) / sqrt(2), stiffness 100.
    const Vector3 force = Force(Plane{{0, 0, 0}, {3, 3, 0}, 100, 0}, {-0.01, -0.01, 0}, {0, 0, 0});
    EXPECT_NEAR(force[0], 100 * 0.02 * kHalfRoot2 * kHalfRoot2, 1e-9);
    EXPECT_NEAR(force[1], force[0], 1e-12);
    EXPECT_EQ(force[2], 0.0);
}

}  // namespace
