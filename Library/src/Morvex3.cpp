// Morvex3: identity, control, diagnostics and legacy exchanges of the arm.
#include "Trevu/HardwareAPI/Devices/Morvex3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "MonotonicClock.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {

namespace Messages = Morvex3Messages;

namespace {

// After a driver's last force request, the device counts as answering
// normally again once a whole reply has come and nothing more for this long.
constexpr std::int64_t kQuietNs = 5000000;
// What the force exchange's settling and dropping read at a time.
constexpr std::size_t kSettleChunk = 256;

// Reads three 4-byte floats at payload offsets 0, 4 and 8, so it consumes 12 bytes; DecodeState
// calls it twice, for the position and velocity halves of a state.
Morvex3::Vector3 ReadVector(const std::uint8_t* payload) {
    return {Wire::ReadFloat(payload), Wire::ReadFloat(payload + 4), Wire::ReadFloat(payload + 8)};
}

// Writes value i at payload offset 4 * i, the mirror of ReadVector, so three floats fill bytes 0
// to 11.
void WriteVector(const Morvex3::Vector3& values, std::uint8_t* payload) {
    for (std::size_t i = 0; i < values.size(); ++i) Wire::WriteFloat(payload + 4 * i, values[i]);
}

}  // namespace

// Reads the wakeup reply's layout: the id from bytes 0 and 1, the model at kModelNumberAt, the
// hardware and firmware versions at bytes 3 and 4, then 16 extended-id bytes from byte 5. The
// payload must therefore hold at least 21 bytes.
DeviceInfo DeviceInfo::Decode(const std::uint8_t* payload) {
    DeviceInfo info;
    info.device_id = Wire::ReadU16(payload);
    info.device_model_number = payload[kModelNumberAt];
    info.hardware_version = payload[3];
    info.firmware_version = payload[4];
    std::copy(payload + 5, payload + 21, info.device_id_ext.data.begin());
    return info;
}

// Writes the same layout that Decode reads, so encoding an info and decoding it again gives back
// its fields.
void DeviceInfo::Encode(std::uint8_t* payload) const {
    Wire::WriteU16(payload, device_id);
    payload[kModelNumberAt] = device_model_number;
    payload[3] = hardware_version;
    payload[4] = firmware_version;
    std::copy(device_id_ext.data.begin(), device_id_ext.data.end(), payload + 5);
}

// The kinematic model's constants are compile-time values, so there is
// nothing to reset here; the offsets deliberately survive construction.
Morvex3::Morvex3(IO::SerialStream* stream) : Device(stream) {}

// If the reply can't be read, this returns a default-constructed DeviceInfo and leaves the
// recorded identity as it was.
DeviceInfo Morvex3::device_wakeup() {
    SendDeviceWakeup();
    DeviceInfo info;
    ReceiveDeviceInfo(info);
    return info;
}

// Returns a copy taken under the lock, so a caller on another thread never sees the identity while
// a reply is writing into it.
Morvex3::KnownIdentity Morvex3::Identity() const {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    return identity_;
}

// The member pointer picks which optional field of identity_ records the value. On a failed
// exchange or a wrong length byte, the default UUID is returned and identity_ is left unchanged.
UUID Morvex3::ExtendedQuery(const Message& message, std::optional<UUID> KnownIdentity::*known) {
    UUID value;
    // Byte 0 of the payload is the value's length, which must be 16.
    if (Exchange(message) && rx_buffer[0] == Messages::kExtendedValueLength) {
        std::copy(rx_buffer + 1, rx_buffer + 1 + Messages::kExtendedValueLength, value.data.begin());
        std::lock_guard<std::mutex> lock(identity_mutex_);
        identity_.*known = value;
    }
    return value;
}

UUID Morvex3::get_device_id() { return ExtendedQuery(Messages::DeviceId, &KnownIdentity::device_id); }

UUID Morvex3::get_firmware_version() {
    return ExtendedQuery(Messages::FirmwareVersion, &KnownIdentity::firmware_version);
}

// Takes N floats at 4-byte steps from the start of the reply; ReadFloats<4> reads bytes 0 to 15.
// On a failed exchange every value stays zero.
template <std::size_t N>
std::array<float, N> Morvex3::ReadFloats(const Message& message) {
    std::array<float, N> values{};
    if (Exchange(message)) {
        for (std::size_t i = 0; i < N; ++i) values[i] = Wire::ReadFloat(rx_buffer + 4 * i);
    }
    return values;
}

std::array<float, 3> Morvex3::get_motor_currents() { return ReadFloats<3>(Messages::MotorCurrents); }

std::array<float, 4> Morvex3::get_device_orientation() { return ReadFloats<4>(Messages::DeviceOrientation); }

// A failed exchange reads as false, the same as a reply whose first byte is zero.
bool Morvex3::get_power_status() { return Exchange(Messages::PowerStatus) && rx_buffer[0] != 0; }

float Morvex3::get_temperature() { return ReadFloats<1>(Messages::Temperature)[0]; }

void Morvex3::SendFloats(const Message& message, const Vector3& values) {
    EncodeFloats(message, values);
    Send(message);
}

void Morvex3::EncodeFloats(const Message& message, const Vector3& values) {
    EncodeFloatsInto(message, values, tx_buffer);
}

// The request code goes in byte 0 and the floats in bytes 1 to 12, so `request` must hold 13
// bytes. Taking a buffer lets the force path encode into force_request_ rather than the shared
// tx_buffer.
void Morvex3::EncodeFloatsInto(const Message& message, const Vector3& values, std::uint8_t* request) {
    WriteVector(values, request + 1);
    request[0] = message.request_code;
}

// force_owed_ counts the reply bytes the device still owes. It grows only after the whole request
// is written, so a failed write leaves the count unchanged.
bool Morvex3::SendForceRequest(const Vector3& force) {
    EncodeFloatsInto(Messages::EndEffectorForce, force, force_request_.data());
    if (!stream->WriteWhole(force_request_.data(), force_request_.size())) return false;
    force_owed_ += kForceReplyBytes;
    return true;
}

// The owed count drops by one reply whether or not the read succeeds, clamped so the unsigned
// count can't wrap below zero. `code` is set only when the read succeeds, and `state` only when
// the code matches.
Morvex3::ForceReply Morvex3::ReadForceReply(State& state, std::uint8_t& code) {
    const bool read = stream->ReadWaiting(force_reply_.data(), force_reply_.size());
    force_owed_ -= std::min(force_owed_, kForceReplyBytes);
    if (!read) return ForceReply::kUnreadable;
    code = force_reply_[0];
    if (code != Messages::EndEffectorForce.reply_code) return ForceReply::kWrongCode;
    state = DecodeState(force_reply_.data() + 1);
    return ForceReply::kDone;
}

// Whatever was waiting is counted against the owed bytes, again clamped at zero.
std::size_t Morvex3::DropUnasked() {
    const std::size_t dropped = stream->DiscardWaiting();
    force_owed_ -= std::min(force_owed_, dropped);
    return dropped;
}

// When every_owed is set, the wait lasts until every owed byte has arrived; otherwise one reply's
// worth is enough. For example, with three requests outstanding and every_owed set, it waits for
// three replies' bytes, reads away two of them and decodes the third.
Morvex3::ForceOutcome Morvex3::AwaitForceReply(State& state, std::uint8_t& code, std::int64_t deadline_ns,
                                               int wake_fd, bool every_owed) {
    const std::size_t due = every_owed ? force_owed_ : kForceReplyBytes;
    switch (stream->WaitReadable(due, MonotonicClock::ToTimespec(deadline_ns), wake_fd)) {
        case IO::SerialStream::WaitResult::kReady:
            break;
        case IO::SerialStream::WaitResult::kWoken:
            return ForceOutcome::kWoken;
        case IO::SerialStream::WaitResult::kClosed:
            return ForceOutcome::kClosed;
        case IO::SerialStream::WaitResult::kTimedOut:
            return ForceOutcome::kTimedOut;
    }
    // Every reply owed, counted in bytes: the newest whole one is the
    // state, the older ones are dropped. A reply taken before the ones after
    // it have come would leave them to pass for the next exchanges' replies.
    while (every_owed && force_owed_ > kForceReplyBytes) {
        std::uint8_t older[kSettleChunk];
        // Each read is capped at the chunk size, so a large backlog is drained over several reads.
        const std::size_t count = std::min(force_owed_ - kForceReplyBytes, sizeof older);
        if (!stream->ReadWaiting(older, count)) return ForceOutcome::kUnreadable;
        force_owed_ -= count;
    }
    // Every byte is waiting now: the whole reply comes in one read.
    switch (ReadForceReply(state, code)) {
        case ForceReply::kDone:
            return ForceOutcome::kDone;
        case ForceReply::kUnreadable:
            return ForceOutcome::kUnreadable;
        case ForceReply::kWrongCode:
            break;
    }
    // Reached only on kWrongCode; `code` still holds the byte that arrived, for the caller to
    // report.
    return ForceOutcome::kWrongCode;
}

// Reads until the link falls quiet and keeps the last reply-length bytes in `tail`, to check that
// the stream ended on a whole reply. On success it drops whatever follows. On failure it marks the
// stream failed, so later exchanges on it fail instead of misreading stray bytes.
bool Morvex3::SettleForceReplies(std::int64_t deadline_ns) {
    using MonotonicClock::NowNs;
    using MonotonicClock::ToTimespec;
    const Message& message = Messages::EndEffectorForce;
    const std::size_t reply_bytes = kForceReplyBytes;
    // The last reply_bytes bytes read: a whole reply once tail[0] is its code.
    std::uint8_t tail[kForceReplyBytes];
    std::size_t held = 0;
    std::int64_t last_byte_ns = NowNs();
    const auto settled = [&] {
        for (;;) {
            const bool whole_reply = held == reply_bytes && tail[0] == message.reply_code;
            // Every owed byte first, however slowly they come (a link that
            // delivers a byte at a time with pauses longer than the quiet
            // time); then the quiet time. Once the deadline has come, a whole
            // reply and the quiet time will do (a device that dropped a
            // request owes less).
            const bool all_in = whole_reply && force_owed_ == 0;
            // If a whole reply is in and nothing more is owed, it waits only until the quiet time
            // after the last byte, or the deadline if that comes first. Otherwise it waits for the
            // full deadline.
            const std::int64_t until = all_in ? std::min(deadline_ns, last_byte_ns + kQuietNs) : deadline_ns;
            switch (stream->WaitReadable(1, ToTimespec(until), -1)) {
                case IO::SerialStream::WaitResult::kReady:
                    break;
                case IO::SerialStream::WaitResult::kTimedOut:
                    // A timeout counts as settled only if the last bytes form a whole reply and no
                    // byte has come for the quiet time.
                    return whole_reply && NowNs() - last_byte_ns >= kQuietNs;
                case IO::SerialStream::WaitResult::kClosed:
                case IO::SerialStream::WaitResult::kWoken:
                    return false;
            }
            std::uint8_t chunk[kSettleChunk];
            // At least one byte is read once the stream is readable, even if Available reports
            // nothing, and at most one chunk.
            const std::size_t count =
                std::min<std::size_t>(static_cast<std::size_t>(std::max(stream->Available(), 1)),
                                      sizeof chunk);
            if (!stream->ReadWaiting(chunk, count)) return false;
            force_owed_ -= std::min(force_owed_, count);
            last_byte_ns = NowNs();
            // A chunk at least a reply long replaces the tail with its own last bytes. A shorter
            // chunk keeps the newest held bytes and appends to them: with a full tail and 3 new
            // bytes, the oldest 3 are shifted out.
            if (count >= reply_bytes) {
                std::memcpy(tail, chunk + count - reply_bytes, reply_bytes);
                held = reply_bytes;
            } else {
                const std::size_t keep = std::min(held, reply_bytes - count);
                std::memmove(tail, tail + held - keep, keep);
                std::memcpy(tail + keep, chunk, count);
                held = keep + count;
            }
        }
    };
    if (settled()) {
        stream->DiscardWaiting();
        return true;
    }
    stream->MarkFailed();
    return false;
}

// Position comes from bytes 0 to 11 and velocity from bytes 12 to 23.
Morvex3::State Morvex3::DecodeState(const std::uint8_t* payload) {
    State state;
    state.position = ReadVector(payload);
    state.velocity = ReadVector(payload + 12);
    return state;
}

void Morvex3::EncodeState(const State& state, std::uint8_t* payload) {
    WriteVector(state.position, payload);
    WriteVector(state.velocity, payload + 12);
}

// On a failed read, `state` keeps whatever it held before.
bool Morvex3::ReadState(const Message& message, State& state) {
    if (!ReadReply(message)) return false;
    state = DecodeState(rx_buffer);
    return true;
}

// If the reply fails, the caller gets a default-constructed State; the failure itself isn't
// reported.
Morvex3::State Morvex3::FloatExchange(const Message& message, const Vector3& values) {
    SendFloats(message, values);
    State state;
    ReadState(message, state);
    return state;
}

// A limit that is zero, negative or NaN turns the cap off. Otherwise the force is scaled down to
// the limit with its direction kept: (3, 4, 0) with a limit of 2.5 has norm 5, so scale 0.5 gives
// (1.5, 2, 0). The norm is computed in double.
Morvex3::Vector3 Morvex3::LimitedForce(const Vector3& force) const {
    const float limit = max_force_.load(std::memory_order_relaxed);
    if (!(limit > 0.0f)) return force;
    const double norm =
        std::sqrt(double{force[0]} * force[0] + double{force[1]} * force[1] + double{force[2]} * force[2]);
    if (norm <= limit) return force;
    const double scale = limit / norm;
    return {static_cast<float>(force[0] * scale), static_cast<float>(force[1] * scale),
            static_cast<float>(force[2] * scale)};
}

// Of the four exchanges, only the force one goes through the cap.
Morvex3::State Morvex3::end_effector_force(const Vector3& force) {
    return FloatExchange(Messages::EndEffectorForce, LimitedForce(force));
}

Morvex3::State Morvex3::end_effector_position(const Vector3& position) {
    return FloatExchange(Messages::EndEffectorPosition, position);
}

Morvex3::State Morvex3::joint_torques(const Vector3& torques) {
    return FloatExchange(Messages::JointTorques, torques);
}

Morvex3::State Morvex3::joint_angles(const Vector3& angles) {
    return FloatExchange(Messages::JointAngles, angles);
}

// Sends zero joint torques and takes the position field of the joint reply as the measured angles.
// `angles` is left untouched on failure.
bool Morvex3::MeasureJointAngles(Vector3& angles) {
    SendFloats(Messages::JointTorques, {0.0f, 0.0f, 0.0f});
    State joints;
    if (!ReadState(Messages::JointTorques, joints)) return false;
    angles = joints.position;
    return true;
}

Morvex3::State Morvex3::get_end_effector_position(bool onboard) {
    // When onboard, the position comes from the device's own reply to a zero-force exchange.
    if (onboard) return end_effector_force({0.0f, 0.0f, 0.0f});
    State result;
    // Without a joint state there is no position to compute: report zeros, as
    // every other exchange does, rather than the pose of angles (0, 0, 0).
    Vector3 angles;
    if (MeasureJointAngles(angles)) {
        result.position = Kinematics::ForwardKinematics(angles, HostOffsets());
    }
    return result;
}

void Morvex3::adjust_angles(const Vector3& angles) {
    // A failed measurement leaves the calibration as it was.
    Vector3 measured;
    if (MeasureJointAngles(measured)) {
        // Sets the shared Kinematics offsets, which every device without offsets of its own uses
        // through HostOffsets.
        Kinematics::SetOffsets(Kinematics::OffsetsFor(measured, angles));
    }
}

void Morvex3::adjust_own_angles(const Vector3& angles) {
    Vector3 measured;
    // Sets offsets for this device alone, and those take precedence in HostOffsets.
    if (MeasureJointAngles(measured)) SetOwnOffsets(Kinematics::OffsetsFor(measured, angles));
}

// The flag is stored after the components, so a reader that sees the flag set then loads the
// stored offsets.
void Morvex3::SetOwnOffsets(const Vector3& offsets) {
    for (std::size_t i = 0; i < offsets.size(); ++i) own_offsets_[i].store(offsets[i]);
    has_own_offsets_.store(true);
}

Morvex3::Vector3 Morvex3::OwnOffsets() const {
    return {own_offsets_[0].load(), own_offsets_[1].load(), own_offsets_[2].load()};
}

// Uses this device's own offsets once they have been set, and the shared Kinematics offsets until
// then.
Morvex3::Vector3 Morvex3::HostOffsets() const {
    return HasOwnOffsets() ? OwnOffsets() : Kinematics::Offsets();
}

void Morvex3::SendDeviceWakeup() { Send(Messages::Wakeup); }

// On success the info is also recorded in identity_ under its lock, where Identity() can read it.
bool Morvex3::ReceiveDeviceInfo(DeviceInfo& info) {
    if (!ReadReply(Messages::Wakeup)) return false;
    info = DeviceInfo::Decode(rx_buffer);
    std::lock_guard<std::mutex> lock(identity_mutex_);
    identity_.info = info;
    return true;
}

// The split half of end_effector_force, with the same cap; its reply is read by ReceiveState.
void Morvex3::SendForce(const Vector3& force) { SendFloats(Messages::EndEffectorForce, LimitedForce(force)); }

void Morvex3::SendPosition(const Vector3& position) { SendFloats(Messages::EndEffectorPosition, position); }

void Morvex3::SendJointTorques(const Vector3& torques) { SendFloats(Messages::JointTorques, torques); }

void Morvex3::SendAngle(const Vector3& angles) { SendFloats(Messages::JointAngles, angles); }

void Morvex3::RequestCurrent() { Send(Messages::MotorCurrents); }

// Expects the EndEffectorForce reply; ReceiveJointState expects the JointTorques one.
bool Morvex3::ReceiveState(State& state) { return ReadState(Messages::EndEffectorForce, state); }

bool Morvex3::ReceiveJointState(State& state) { return ReadState(Messages::JointTorques, state); }

// The first 12 reply bytes are read as three currents; `current` is left untouched on failure.
bool Morvex3::ReceiveCurrent(Vector3& current) {
    if (!ReadReply(Messages::MotorCurrents)) return false;
    current = ReadVector(rx_buffer);
    return true;
}

}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
