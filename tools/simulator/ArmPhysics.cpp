// Joint dynamics of the simulated arm, integrated in small fixed steps.
#include "ArmPhysics.h"

#include <algorithm>
#include <cmath>

#include "Trevu/HardwareAPI/Devices/Kinematics.h"

namespace Trevu {
namespace Simulator {

namespace Kinematics = HardwareAPI::Devices::Kinematics;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadPerDeg = kPi / 180.0;

// Per joint: rotor and link inertia (kg m^2) and viscous damping (N m s/rad).
constexpr ArmPhysics::Vector3 kInertia{0.0035, 0.0025, 0.0025};
constexpr ArmPhysics::Vector3 kDamping{0.02, 0.015, 0.015};
// Motor torque limit (N m) and torque per ampere, transmission included.
constexpr double kMaxTorque = 1.2;
constexpr double kTorquePerAmpere = 0.45;
// Position control: Cartesian stiffness (N/m) and damping (N s/m).
constexpr double kPositionStiffness = 400.0;
constexpr double kPositionDamping = 15.0;
// Joint angle control: stiffness (N m/rad) and damping (N m s/rad).
constexpr double kAngleStiffness = 8.0;
constexpr double kAngleDamping = 0.28;
// Temperature: idle temperature (electronics included), winding resistance,
// thermal resistance to the idle level and thermal time constant.
constexpr double kIdleTemperature = 31.0;
constexpr double kWindingResistance = 2.0;     // ohm
constexpr double kThermalResistance = 4.0;     // K/W
constexpr double kThermalTimeConstant = 60.0;  // s
// Numerical Jacobian step: large enough that the single-precision kinematics
// resolve it, small enough that the central difference stays accurate.
constexpr double kJacobianStepDeg = 0.05;

bool AllFinite(const ArmPhysics::Vector3& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

double Determinant(const std::array<ArmPhysics::Vector3, 3>& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

}  // namespace

ArmPhysics::ArmPhysics() : temperature_(kIdleTemperature) {
    for (int i = 0; i < 3; ++i) angles_[i] = kHomeDeg[i] * kRadPerDeg;
}

void ArmPhysics::AdvanceTo(Clock::time_point now) {
    if (started_ && now > last_update_) {
        Advance(std::chrono::duration<double>(now - last_update_).count());
    }
    started_ = true;
    last_update_ = now;
}

void ArmPhysics::Advance(double seconds) {
    seconds = std::min(seconds, kMaxCatchUp);
    while (seconds > 0.0) {
        const double dt = std::min(seconds, kStep);
        Step(dt);
        seconds -= dt;
    }
}

void ArmPhysics::Step(double dt) {
    const Vector3 torques = ControlTorques();
    // The push acts beside the motors: their limit does not bound it.
    Vector3 pushed{};
    if (push_ != Vector3{}) {
        const Matrix3 jacobian = JacobianAt(angles_);
        for (int i = 0; i < 3; ++i) {
            for (int row = 0; row < 3; ++row) pushed[i] += jacobian[row][i] * push_[row];
        }
    }
    double power = 0.0;
    for (int i = 0; i < 3; ++i) {
        motor_torques_[i] = std::clamp(torques[i], -kMaxTorque, kMaxTorque);
        // Semi-implicit: the damping term is taken at the new velocity,
        // which keeps the step stable for any damping.
        velocities_[i] = (velocities_[i] + dt * (motor_torques_[i] + pushed[i]) / kInertia[i]) /
                         (1.0 + dt * kDamping[i] / kInertia[i]);
        angles_[i] += dt * velocities_[i];

        const double lower = kLowerLimitDeg[i] * kRadPerDeg;
        const double upper = kUpperLimitDeg[i] * kRadPerDeg;
        if (angles_[i] < lower) {
            angles_[i] = lower;
            velocities_[i] = std::max(velocities_[i], 0.0);
        } else if (angles_[i] > upper) {
            angles_[i] = upper;
            velocities_[i] = std::min(velocities_[i], 0.0);
        }
        const double current = motor_torques_[i] / kTorquePerAmpere;
        power += kWindingResistance * current * current;
    }
    const double settled = kIdleTemperature + kThermalResistance * power;
    temperature_ += (settled - temperature_) * dt / kThermalTimeConstant;
}

ArmPhysics::Vector3 ArmPhysics::ControlTorques() const {
    Vector3 torques{};
    switch (mode_) {
        case Mode::Off:
            break;
        case Mode::JointTorques:
            torques = command_;
            break;
        case Mode::JointAngles:
            for (int i = 0; i < 3; ++i) {
                torques[i] = kAngleStiffness * (command_[i] * kRadPerDeg - angles_[i]) -
                             kAngleDamping * velocities_[i];
            }
            break;
        case Mode::Force:
        case Mode::Position: {
            const Matrix3 jacobian = JacobianAt(angles_);
            Vector3 force = command_;
            if (mode_ == Mode::Position) {
                const Vector3 position = PositionAt(angles_);
                for (int row = 0; row < 3; ++row) {
                    double velocity = 0.0;
                    for (int i = 0; i < 3; ++i) velocity += jacobian[row][i] * velocities_[i];
                    force[row] =
                        kPositionStiffness * (command_[row] - position[row]) - kPositionDamping * velocity;
                }
            }
            for (int i = 0; i < 3; ++i) {
                for (int row = 0; row < 3; ++row) torques[i] += jacobian[row][i] * force[row];
            }
            break;
        }
    }
    return torques;
}

ArmPhysics::Vector3 ArmPhysics::PositionAt(const Vector3& angles_rad) const {
    const Kinematics::Vector3 degrees{static_cast<float>(angles_rad[0] / kRadPerDeg),
                                      static_cast<float>(angles_rad[1] / kRadPerDeg),
                                      static_cast<float>(angles_rad[2] / kRadPerDeg)};
    const Kinematics::Vector3 position = Kinematics::ForwardKinematics(degrees, {0.0f, 0.0f, 0.0f});
    return {position[0], position[1], position[2]};
}

ArmPhysics::Matrix3 ArmPhysics::JacobianAt(const Vector3& angles_rad) const {
    const double step = kJacobianStepDeg * kRadPerDeg;
    Matrix3 jacobian{};
    for (int i = 0; i < 3; ++i) {
        Vector3 ahead = angles_rad;
        Vector3 behind = angles_rad;
        ahead[i] += step;
        behind[i] -= step;
        const Vector3 forward = PositionAt(ahead);
        const Vector3 backward = PositionAt(behind);
        for (int row = 0; row < 3; ++row) {
            jacobian[row][i] = (forward[row] - backward[row]) / (2.0 * step);
        }
    }
    return jacobian;
}

// A command holding a NaN or an infinity switches the motors off rather than
// poisoning the state.
void ArmPhysics::CommandForce(const Vector3& newtons) {
    mode_ = AllFinite(newtons) ? Mode::Force : Mode::Off;
    command_ = newtons;
}

void ArmPhysics::CommandJointTorques(const Vector3& newton_metres) {
    mode_ = AllFinite(newton_metres) ? Mode::JointTorques : Mode::Off;
    command_ = newton_metres;
}

void ArmPhysics::CommandPosition(const Vector3& metres) {
    mode_ = AllFinite(metres) ? Mode::Position : Mode::Off;
    command_ = metres;
}

void ArmPhysics::CommandJointAngles(const Vector3& degrees) {
    mode_ = AllFinite(degrees) ? Mode::JointAngles : Mode::Off;
    command_ = degrees;
}

void ArmPhysics::Push(const Vector3& newtons) { push_ = AllFinite(newtons) ? newtons : Vector3{}; }

bool ArmPhysics::MoveTo(const Vector3& metres) {
    if (!AllFinite(metres)) return false;
    // Newton's method on the kinematics from the present pose, kept inside
    // the joint limits.
    constexpr double kTolerance = 1e-5;  // metres
    Vector3 angles = angles_;
    for (int iteration = 0; iteration < 50; ++iteration) {
        const Vector3 position = PositionAt(angles);
        const Vector3 error{metres[0] - position[0], metres[1] - position[1], metres[2] - position[2]};
        if (std::sqrt(error[0] * error[0] + error[1] * error[1] + error[2] * error[2]) < kTolerance) {
            angles_ = angles;
            velocities_ = {};
            return true;
        }
        const Matrix3 jacobian = JacobianAt(angles);
        const double determinant = Determinant(jacobian);
        if (!std::isfinite(determinant) || std::fabs(determinant) < 1e-12) return false;
        // Cramer's rule for jacobian * change = error.
        for (int column = 0; column < 3; ++column) {
            Matrix3 replaced = jacobian;
            for (int row = 0; row < 3; ++row) replaced[row][column] = error[row];
            angles[column] =
                std::clamp(angles[column] + Determinant(replaced) / determinant,
                           kLowerLimitDeg[column] * kRadPerDeg, kUpperLimitDeg[column] * kRadPerDeg);
        }
    }
    return false;
}

void ArmPhysics::Release() {
    mode_ = Mode::Off;
    command_ = {};
    motor_torques_ = {};
}

ArmPhysics::Vector3f ArmPhysics::JointAnglesDeg() const {
    return {static_cast<float>(angles_[0] / kRadPerDeg), static_cast<float>(angles_[1] / kRadPerDeg),
            static_cast<float>(angles_[2] / kRadPerDeg)};
}

ArmPhysics::Vector3f ArmPhysics::JointVelocitiesDeg() const {
    return {static_cast<float>(velocities_[0] / kRadPerDeg), static_cast<float>(velocities_[1] / kRadPerDeg),
            static_cast<float>(velocities_[2] / kRadPerDeg)};
}

ArmPhysics::Vector3f ArmPhysics::Position() const {
    // From the angles exactly as reported, so that the host's computation
    // from the same angles gives the same position.
    return Kinematics::ForwardKinematics(JointAnglesDeg(), {0.0f, 0.0f, 0.0f});
}

ArmPhysics::Vector3f ArmPhysics::Velocity() const {
    const Matrix3 jacobian = JacobianAt(angles_);
    Vector3f velocity{};
    for (int row = 0; row < 3; ++row) {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) sum += jacobian[row][i] * velocities_[i];
        velocity[row] = static_cast<float>(sum);
    }
    return velocity;
}

ArmPhysics::Vector3f ArmPhysics::MotorCurrents() const {
    return {static_cast<float>(motor_torques_[0] / kTorquePerAmpere),
            static_cast<float>(motor_torques_[1] / kTorquePerAmpere),
            static_cast<float>(motor_torques_[2] / kTorquePerAmpere)};
}

float ArmPhysics::Temperature() const { return static_cast<float>(temperature_); }

}  // namespace Simulator
}  // namespace Trevu
