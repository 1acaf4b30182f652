// Effects: each kind's force at a table of positions and velocities, against
// values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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
             {0, 0, 0}},
        // Half way to the capture radius the profile is (1 - 0.25)^2 = 0.5625.
        Case{"detent_half_way",
             Detents{{{{0, 0, 0}, {0.1, 0, 0}}}, 2, 0.02, 100, 0},
             {0.01, 0, 0},
             {0, 0, 0},
             {-0.5625, 0, 0}},
        Case{"detent_nearest_point",
             Detents{{{{0, 0, 0}, {0.1, 0, 0}}}, 2, 0.02, 100, 0},
             {0.09, 0, 0},
             {0, 0, 0},
             {0.5625, 0, 0}},
        Case{"detent_outside_every_radius",
             Detents{{{{0, 0, 0}, {0.1, 0, 0}}}, 2, 0.02, 100, 0},
             {0.05, 0, 0},
             {0, 0, 0},
             {0, 0, 0}},
        Case{"detent_only_counted_points",
             Detents{{{{0, 0, 0}, {0.1, 0, 0}}}, 1, 0.02, 100, 0},
             {0.09, 0, 0},
             {0, 0, 0},
             {0, 0, 0}},
        Case{"detent_damped_at_the_point",
             Detents{{{{0, 0, 0}}}, 1, 0.02, 100, 3},
             {0, 0, 0},
             {0, 1, 0},
             {0, -3, 0}},
        // Friction and inertia start afresh in a single evaluation: the stick
        // anchor is where the arm is, the acceleration unknown (zero).
        Case{"friction_first_cycle_viscous_only", Friction{2, 4, 1000}, {0.3, 0, 0}, {0.5, 0, 0}, {-2, 0, 0}},
        Case{"inertia_first_cycle", Inertia{2, 30}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}},
        Case{"compiled_law_unset", CompiledLaw{}, {0.1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        Case{"coupling_without_source", Coupling{nullptr, 100, 1, 1, {}}, {0.1, 0, 0}, {0, 0, 0}, {0, 0, 0}}),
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

// Effects with a memory, cycle after cycle: (time, position, velocity) and
// the force expected in that cycle, worked out by hand from the formulas in
// docs/EFFECTS.md.
struct Step {
    double time;
    Vector3 position;
    Vector3 velocity;
    Vector3 expected;
};

struct SequenceCase {
    std::string name;
    Effect effect;
    std::vector<Step> steps;
};

class EffectSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(EffectSequence, MatchesTheHandWorkedValues) {
    const SequenceCase& c = GetParam();
    EffectMemory memory;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        EffectInput input;
        input.time = step.time;
        input.period = 0.001;
        input.position = step.position;
        input.velocity = step.velocity;
        const Vector3 force = Force(c.effect, input, memory);
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(force[axis], step.expected[axis], 1e-9) << "step " << i << " axis " << axis;
    }
}

// tau = 1 / (2 pi f) = 1 ms at this cutoff, so that alpha = dt / (dt + tau) = 1/2 at dt = 1 ms.
const double kCutoffForHalf = 1.0 / (2.0 * 3.14159265358979323846 * 0.001);

INSTANTIATE_TEST_SUITE_P(
    Table, EffectSequence,
    ::testing::Values(
        // Coulomb 2 N on a 1000 N/m stick spring: it reaches 2 mm.
        SequenceCase{"friction_sticks_then_slips_then_sticks_again",
                     Friction{2, 0, 1000},
                     {{0.000, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                      {0.001, {0.001, 0, 0}, {0, 0, 0}, {-1, 0, 0}},  // sticking, 1 mm
                      {0.002, {0.010, 0, 0}, {0, 0, 0}, {-2, 0, 0}},  // slipping: the anchor follows at 2 mm
                      {0.003, {0.009, 0, 0}, {0, 0, 0}, {-1, 0, 0}},  // back 1 mm: stuck at 8 mm
                      {0.004, {0.009, 0, 0}, {0, 0, 0}, {-1, 0, 0}}}},  // at rest: the same force, no flip
        SequenceCase{"friction_adds_viscous_and_slips_in_3d",
                     Friction{5, 4, 1000},
                     {{0.000, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                      {0.001, {0.03, 0.04, 0}, {0.5, 0, 0}, {-3 - 2, -4, 0}}}},
        SequenceCase{"friction_without_coulomb_is_viscous",
                     Friction{0, 3, 1000},
                     {{0.000, {0, 0, 0}, {1, 0, 0}, {-3, 0, 0}},
                      {0.001, {0.5, 0, 0}, {1, 0, 0}, {-3, 0, 0}}}},
        // Mass 2 kg, alpha 1/2: a velocity step of 0.01 m/s in 1 ms is a raw
        // 10 m/s^2, filtered to 5 then 2.5 once the velocity stays.
        SequenceCase{"inertia_filters_the_acceleration",
                     Inertia{2, kCutoffForHalf},
                     {{0.000, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                      {0.001, {0, 0, 0}, {0.01, 0, 0}, {-10, 0, 0}},
                      {0.002, {0, 0, 0}, {0.01, 0, 0}, {-5, 0, 0}},
                      {0.003, {0, 0, 0}, {0, 0, -0.01}, {7.5, 0, 10}}}},
        SequenceCase{"inertia_ignores_a_cycle_without_time",
                     Inertia{2, kCutoffForHalf},
                     {{0.001, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0.001, {0, 0, 0}, {5, 0, 0}, {0, 0, 0}}}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

extern "C" void LayoutLaw(const double* input, const double* parameters, double* force) {
    // Each component reads a different part of the input, so that a wrong
    // index shows.
    force[0] = parameters[0] * input[TREVU_FORCE_LAW_POSITION + 0] + input[TREVU_FORCE_LAW_TIME];
    force[1] = parameters[1] * input[TREVU_FORCE_LAW_VELOCITY + 1] + parameters[15];
    force[2] = input[TREVU_FORCE_LAW_PERIOD] + input[TREVU_FORCE_LAW_HAS_HANDLE] +
               input[TREVU_FORCE_LAW_BUTTONS] + input[TREVU_FORCE_LAW_ORIENTATION + 3];
}

TEST(CompiledLawForce, SeesTheCycleAndItsParametersInTheDocumentedLayout) {
    CompiledLaw law{&LayoutLaw, {}};
    law.parameters[0] = 10;
    law.parameters[1] = -2;
    law.parameters[15] = 0.5;
    EffectInput input;
    input.time = 1.5;
    input.period = 0.001;
    input.position = {0.2, 7, 7};
    input.velocity = {7, 3, 7};
    EffectMemory memory;
    Vector3 force = Force(law, input, memory);
    EXPECT_DOUBLE_EQ(force[0], 3.5);
    EXPECT_DOUBLE_EQ(force[1], -5.5);
    EXPECT_DOUBLE_EQ(force[2], 0.001);  // no handle: its fields are zero
    input.has_handle = true;
    input.buttons = 5;
    input.orientation = {1, 0, 0, 0.25};
    force = Force(law, input, memory);
    EXPECT_DOUBLE_EQ(force[2], 0.001 + 1 + 5 + 0.25);
}

TEST(CouplingForce, PullsTowardsTheOtherArmMappedIntoThisWorkspace) {
    StateSnapshot other;
    Snapshot cycle;
    cycle.cycle = 7;
    cycle.running = true;
    cycle.position = {0.1, 0, 0};
    cycle.velocity = {0, 0, 1};
    other.Publish(cycle);
    // target (0.2, 0.01, 0), target velocity (0, 0, 2).
    const Coupling coupling{&other, 100, 1, 2, {0, 0.01, 0}};
    EffectInput input;
    input.position = {0.1, 0, 0};
    EffectMemory memory;
    Vector3 force = Force(coupling, input, memory);
    EXPECT_NEAR(force[0], 10, 1e-12);
    EXPECT_NEAR(force[1], 1, 1e-12);
    EXPECT_NEAR(force[2], 2, 1e-12);
    cycle.running = false;  // the other loop stopped: let go
    other.Publish(cycle);
    force = Force(coupling, input, memory);
    EXPECT_EQ(force, (Vector3{0, 0, 0}));
    cycle.running = true;
    cycle.cycle = 0;  // started, no cycle yet
    other.Publish(cycle);
    EXPECT_EQ(Force(coupling, input, memory), (Vector3{0, 0, 0}));
}

// The lag of a coupling is at most one cycle of the other loop: every cycle
// uses the other loop's latest published cycle, never an older one.
TEST(CouplingForce, EachCycleUsesTheOtherLoopsLatestCycle) {
    StateSnapshot other;
    const Coupling coupling{&other, 1, 0, 1, {0, 0, 0}};
    EffectInput input;
    EffectMemory memory;
    for (std::uint64_t cycle = 1; cycle <= 50; ++cycle) {
        Snapshot latest;
        latest.cycle = cycle;
        latest.running = true;
        latest.position = {0.001 * static_cast<double>(cycle), 0, 0};
        other.Publish(latest);
        EXPECT_DOUBLE_EQ(Force(coupling, input, memory)[0], latest.position[0]) << "cycle " << cycle;
    }
}

TEST(StateSnapshot, ReadersOnManyThreadsSeeWholeCycles) {
    constexpr int kReaders = 3;
    StateSnapshot snapshot;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0};
    // Each reader's whole reads: the writer goes on until every reader has
    // read many cycles while it wrote, however late the readers were started
    // on a busy machine.
    std::array<std::atomic<std::uint64_t>, kReaders> whole{};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            Snapshot seen;
            while (!done.load(std::memory_order_acquire)) {
                if (!snapshot.Read(seen)) continue;
                const double n = static_cast<double>(seen.cycle);
                const bool consistent = seen.time_ns == static_cast<std::int64_t>(seen.cycle) &&
                                        seen.position == (std::array<double, 3>{n, n, n}) &&
                                        seen.velocity == (std::array<double, 3>{-n, -n, -n});
                if (consistent) {
                    whole[r].fetch_add(1, std::memory_order_relaxed);
                } else {
                    torn.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    const auto every_reader_read = [&whole] {
        return std::all_of(whole.begin(), whole.end(),
                           [](const std::atomic<std::uint64_t>& count) { return count.load() >= 1000; });
    };
    std::uint64_t n = 0;
    while (n < 200000 || !every_reader_read()) {
        ++n;
        const double value = static_cast<double>(n);
        Snapshot cycle;
        cycle.time_ns = static_cast<std::int64_t>(n);
        cycle.cycle = n;
        cycle.running = true;
        cycle.position = {value, value, value};
        cycle.velocity = {-value, -value, -value};
        snapshot.Publish(cycle);
    }
    done.store(true, std::memory_order_release);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0u);
    Snapshot last;
    ASSERT_TRUE(snapshot.Read(last));
    EXPECT_EQ(last.cycle, n);
}

}  // namespace
