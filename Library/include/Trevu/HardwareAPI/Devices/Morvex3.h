// Morvex3: the three-axis arm device and its complete message table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "Trevu/HardwareAPI/Devices/Device.h"
#include "Trevu/HardwareAPI/Devices/Kinematics.h"
#include "Trevu/HardwareAPI/UUID.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {

// The identity record of the wakeup reply (21 bytes, little-endian).
struct DeviceInfo {
    std::uint16_t device_id = 0;
    std::uint8_t device_model_number = 0;
    std::uint8_t hardware_version = 0;
    std::uint8_t firmware_version = 0;
    UUID device_id_ext;

    static constexpr std::size_t kWireSize = 21;
    // Where device_model_number sits in the record.
    static constexpr std::size_t kModelNumberAt = 2;
    static DeviceInfo Decode(const std::uint8_t* payload);
    // Writes the kWireSize bytes Decode reads.
    void Encode(std::uint8_t* payload) const;
};

// The arm's messages. Float requests carry three floats: 13 bytes in all.
// Inline, so that each is one object in the whole program: a message looked
// up in kAll is the same address in every file.
namespace Morvex3Messages {
inline constexpr Message Wakeup{0x0A, 0, 1, 0x0B, DeviceInfo::kWireSize};
inline constexpr Message DeviceId{0x0D, 0xD1, 2, 0x0D, 17};
inline constexpr Message FirmwareVersion{0x0D, 0xD2, 2, 0x0D, 17};
inline constexpr Message EndEffectorForce{0x2A, 0, 13, 0x2B, 24};
inline constexpr Message EndEffectorPosition{0x2C, 0, 13, 0x2B, 24};
inline constexpr Message JointTorques{0x1A, 0, 13, 0x1B, 24};
inline constexpr Message JointAngles{0x1C, 0, 13, 0x1B, 24};
inline constexpr Message MotorCurrents{0xAB, 0, 1, 0xAB, 12};
inline constexpr Message DeviceOrientation{0x0C, 0, 1, 0x0C, 16};
inline constexpr Message PowerStatus{0xAC, 0, 1, 0xAC, 1};
inline constexpr Message Temperature{0xAA, 0, 1, 0xAA, 4};
// The extended queries' payload: this length byte, then as many value bytes.
constexpr std::uint8_t kExtendedValueLength = 16;

// Every message, for code that walks the table (the simulated arm, tools).
inline constexpr const Message* kAll[] = {
    &Wakeup,      &DeviceId,      &FirmwareVersion,   &EndEffectorForce, &EndEffectorPosition, &JointTorques,
    &JointAngles, &MotorCurrents, &DeviceOrientation, &PowerStatus,      &Temperature,
};
}  // namespace Morvex3Messages

class Morvex3 : public Device {
public:
    using Vector3 = Kinematics::Vector3;

    // The state a control exchange reports: the end effector's position and
    // velocity for the end-effector exchanges, the joint angles and joint
    // velocities for the joint exchanges (docs/FRAMES.md has the units).
    struct State {
        Vector3 position{};
        Vector3 velocity{};
    };

    // The device_model_number of an arm's wakeup reply.
    static constexpr std::uint8_t kModelNumber = 4;

    explicit Morvex3(IO::SerialStream* stream);

    // The state reply's payload (0x2B or 0x1B): two vectors of three floats.
    static State DecodeState(const std::uint8_t* payload);
    // Writes the 24 bytes DecodeState reads.
    static void EncodeState(const State& state, std::uint8_t* payload);

    // Identity (the wakeup and the two extended queries).
    DeviceInfo device_wakeup();
    UUID get_device_id();
    UUID get_firmware_version();

    // What this arm has read of its identity, kept for callers that must not
    // ask the device again (a recorder beside the loop that drives it): the
    // wakeup reply's record and the two extended queries' values, each empty
    // until a reply to it arrived. Any thread but the loop's, which never
    // reads the identity and so never waits for this lock.
    struct KnownIdentity {
        std::optional<DeviceInfo> info;
        std::optional<UUID> device_id;
        std::optional<UUID> firmware_version;
    };
    KnownIdentity Identity() const;

    // Diagnostics.
    std::array<float, 3> get_motor_currents();
    std::array<float, 4> get_device_orientation();
    bool get_power_status();
    float get_temperature();

    // Control exchanges; zeros when no valid reply arrives.
    State end_effector_force(const Vector3& force);
    State end_effector_position(const Vector3& position);
    State joint_torques(const Vector3& torques);
    State joint_angles(const Vector3& angles);
    // onboard: the device's own position; otherwise computed on the host from
    // the measured joint angles, with a zero velocity (zeros when no joint
    // state arrives).
    State get_end_effector_position(bool onboard);
    // Calibrates the host computation so the current pose reads as `angles`.
    // Without a joint state from the device the calibration is left unchanged.
    // The offsets are shared by every arm of the process without offsets of
    // its own.
    void adjust_angles(const Vector3& angles);
    // As adjust_angles, but the offsets are this arm's own (SetOwnOffsets).
    void adjust_own_angles(const Vector3& angles);

    // Per-arm settings, readable and writable from any thread.
    // A force whose norm exceeds the limit (newtons, when above 0) is scaled
    // down to it before it is sent, by end_effector_force and SendForce.
    // 0 (the default) sends every force as given.
    void SetMaxForce(float limit) { max_force_.store(limit); }
    float MaxForce() const { return max_force_.load(); }
    // Joint offsets (radians) used by this arm's host position instead of the
    // process-wide ones of adjust_angles, until ClearOwnOffsets.
    void SetOwnOffsets(const Vector3& offsets);
    void ClearOwnOffsets() { has_own_offsets_.store(false); }
    bool HasOwnOffsets() const { return has_own_offsets_.load(); }
    Vector3 OwnOffsets() const;

    // Legacy split commands: a send leaves the reply waiting in the stream and
    // the matching receive reads it later. Receives return false on failure
    // and then leave their outputs untouched.
    void SendDeviceWakeup();
    bool ReceiveDeviceInfo(DeviceInfo& info);
    void SendForce(const Vector3& force);
    void SendPosition(const Vector3& position);
    void SendJointTorques(const Vector3& torques);
    void SendAngle(const Vector3& angles);
    void RequestCurrent();
    bool ReceiveState(State& state);
    bool ReceiveJointState(State& state);
    bool ReceiveCurrent(Vector3& current);

    // Writes the message's code and three floats, 13 bytes in one write.
    void SendFloats(const Message& message, const Vector3& values);
    // Puts those 13 bytes at the front of tx_buffer without sending them.
    void EncodeFloats(const Message& message, const Vector3& values);
    // The same 13 bytes, into `request`.
    static void EncodeFloatsInto(const Message& message, const Vector3& values, std::uint8_t* request);

    // The servo loop's end_effector_force, in the two halves between which
    // the loop waits for the reply on its own terms (its deadline, its
    // wake-up), with buffers of their own: tx_buffer and rx_buffer stay the
    // documented calls'. Only the thread that drives the arm uses them. The
    // force is sent as given (the loop applies its own limits).
    static constexpr std::size_t kForceRequestBytes = Morvex3Messages::EndEffectorForce.request_length;
    static constexpr std::size_t kForceReplyBytes = 1 + Morvex3Messages::EndEffectorForce.reply_size;
    // Writes the request whole; false when the port took less. Its reply
    // counts as owed (OwedForceReplyBytes) once written.
    bool SendForceRequest(const Vector3& force);
    enum class ForceReply {
        kDone,        // the state is decoded
        kUnreadable,  // the port gave less than the reply that waited
        kWrongCode,   // another reply's code came (in `code`)
    };
    // Reads a reply that already waits whole in the port.
    ForceReply ReadForceReply(State& state, std::uint8_t& code);

    // The timed force exchange's wait and read: waits until one reply (or,
    // with `every_owed`, every reply owed) waits whole in the port, until
    // CLOCK_MONOTONIC `deadline_ns` or until `wake_fd` turns readable (-1:
    // nothing wakes it); then reads it, dropping the older ones, so that the
    // state is the newest reply's.
    enum class ForceOutcome {
        kDone,        // the state is decoded
        kWoken,       // `wake_fd` turned readable first: the reply is still due
        kTimedOut,    // the deadline came first (what came waits in the port)
        kClosed,      // the port was closed or the device unplugged
        kUnreadable,  // the port gave less than the replies that waited
        kWrongCode,   // another reply's code came (in `code`)
    };
    ForceOutcome AwaitForceReply(State& state, std::uint8_t& code, std::int64_t deadline_ns, int wake_fd,
                                 bool every_owed = false);
    // Bytes that wait before a request are nobody's answer (a reply the
    // device sent on its own, the rest of one that came late): drops them;
    // how many.
    std::size_t DropUnasked();
    // Bytes of force replies that requests written ask for and that have not
    // been read yet (nor dropped as unasked).
    std::size_t OwedForceReplyBytes() const { return force_owed_; }
    // A driver's start: nothing is owed.
    void ForgetOwedForceReplies() { force_owed_ = 0; }
    // The way out of a driver's last force request: reads what the device
    // still sends until every owed reply has come whole and the port has
    // been quiet for a moment, and leaves the port clean. When that did not
    // happen by `deadline_ns`, a reply may still come at any time and would
    // be taken for the next call's: the stream is marked failed, and false.
    // A device that owes nothing by the count (a request it dropped) counts
    // as settled once a whole reply has come and the port has been quiet.
    bool SettleForceReplies(std::int64_t deadline_ns);

private:
    Vector3 LimitedForce(const Vector3& force) const;
    // The offsets this arm's host position uses.
    Vector3 HostOffsets() const;
    State FloatExchange(const Message& message, const Vector3& values);
    // The value (all zeros when no valid reply came), kept in `known` too.
    UUID ExtendedQuery(const Message& message, std::optional<UUID> KnownIdentity::*known);
    bool ReadState(const Message& message, State& state);
    // A zero-torque exchange; false when no joint state arrived.
    bool MeasureJointAngles(Vector3& angles);
    template <std::size_t N>
    std::array<float, N> ReadFloats(const Message& message);

    std::array<std::uint8_t, kForceRequestBytes> force_request_{};
    std::array<std::uint8_t, kForceReplyBytes> force_reply_{};
    // The driving thread's: bytes of force replies still owed.
    std::size_t force_owed_ = 0;
    std::atomic<float> max_force_{0.0f};
    std::atomic<bool> has_own_offsets_{false};
    std::array<std::atomic<float>, 3> own_offsets_{};
    mutable std::mutex identity_mutex_;
    KnownIdentity identity_;  // under identity_mutex_
};

}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
