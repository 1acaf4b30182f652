// The simulated arm's mechanics: three joints driven by motor torques.
//
// The end-effector position is the library's own forward kinematics of the
// joint angles (no offsets), so a host that computes the position from the
// reported angles gets what the arm reports itself. End-effector forces and
// position targets reach the joints through the transpose of the kinematics'
// Jacobian, taken numerically. The arm carries its own weight (gravity is
// compensated onboard); it has inertia, viscous damping, joint limits and
// motors whose torque saturates.
#pragma once

#include <array>
#include <chrono>

namespace Trevu {
namespace Simulator {

class ArmPhysics {
public:
    using Vector3 = std::array<double, 3>;
    using Vector3f = std::array<float, 3>;
    using Clock = std::chrono::steady_clock;

    // Joint angles (degrees, the device's convention) of the rest pose, and
    // the joint limits: a box that keeps the linkage clear of its singular
    // poses.
    static constexpr Vector3 kHomeDeg{0.0, 15.0, -90.0};
    static constexpr Vector3 kLowerLimitDeg{-50.0, -20.0, -140.0};
    static constexpr Vector3 kUpperLimitDeg{50.0, 45.0, -70.0};

    ArmPhysics();

    // Integrates from the last update to `now` under the command in force.
    // Gaps longer than kMaxCatchUp count as kMaxCatchUp, so a host that
    // pauses does not see the arm jump.
    void AdvanceTo(Clock::time_point now);
    void Advance(double seconds);

    // New commands replace the one in force until the next command.
    void CommandForce(const Vector3& newtons);
    void CommandJointTorques(const Vector3& newton_metres);
    void CommandPosition(const Vector3& metres);
    void CommandJointAngles(const Vector3& degrees);
    // Motors off: no torque until the next command.
    void Release();

    // From outside the protocol (the simulator's --control), as a hand on
    // the arm would: a force on the end effector that stays, whatever the
    // motors do, until the next push (zero lets go).
    void Push(const Vector3& newtons);
    // Places the end effector at `metres`, at rest; false (and the arm left
    // as it was) for a point out of its reach.
    bool MoveTo(const Vector3& metres);

    // The state as the device reports it (single precision).
    Vector3f JointAnglesDeg() const;
    Vector3f JointVelocitiesDeg() const;  // degrees per second
    Vector3f Position() const;            // metres
    Vector3f Velocity() const;            // metres per second
    Vector3f MotorCurrents() const;       // amperes
    float Temperature() const;            // degrees Celsius

private:
    enum class Mode { Off, Force, JointTorques, Position, JointAngles };
    using Matrix3 = std::array<Vector3, 3>;  // rows

    void Step(double dt);
    Vector3 ControlTorques() const;
    Vector3 PositionAt(const Vector3& angles_rad) const;
    Matrix3 JacobianAt(const Vector3& angles_rad) const;

    static constexpr double kMaxCatchUp = 0.05;  // seconds
    static constexpr double kStep = 0.00025;     // seconds per integration step

    Mode mode_ = Mode::Off;
    Vector3 command_{};
    Vector3 angles_{};      // radians
    Vector3 velocities_{};  // radians per second
    Vector3 motor_torques_{};
    Vector3 push_{};  // newtons on the end effector from outside
    double temperature_;
    bool started_ = false;
    Clock::time_point last_update_;
};

}  // namespace Simulator
}  // namespace Trevu
