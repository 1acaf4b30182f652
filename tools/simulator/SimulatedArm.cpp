// The arm's requests and replies, read and built with the library's own
// encoders of the arm's side of its messages.
#include "SimulatedArm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <time.h>

#include "Trace.h"
#include "Trevu/HardwareAPI/Devices/Morvex3Encoding.h"

namespace Trevu {
namespace Simulator {

namespace Messages = HardwareAPI::Devices::Morvex3Messages;
namespace Encoding = HardwareAPI::Devices::Morvex3Encoding;
using HardwareAPI::Devices::Message;

// A version-4 style UUID; the wakeup's extended identifier is the same value.
const std::uint8_t SimulatedArm::kIdentifier[16] = {0x5f, 0x3a, 0x9c, 0x21, 0x7e, 0x84, 0x4b, 0x6d,
                                                    0xa1, 0x0c, 0xd3, 0x58, 0xe2, 0x97, 0x46, 0xb0};
// The firmware reports its version as 16 bytes; this one is readable text.
const std::uint8_t SimulatedArm::kFirmwareVersionBytes[16] = {'s', 'i', 'm', '-', 'f', 'w', '-', '0',
                                                              '1', '.', '0', '7', '.', '0', '0', '2'};

// The default arm answers with the built-in kIdentifier; the other constructor takes the caller's
// 16 bytes. Either way, identifier_ is what the device identifier query returns and what the
// wakeup reply carries as its extended identifier.
SimulatedArm::SimulatedArm() { std::copy(kIdentifier, kIdentifier + 16, identifier_.begin()); }

SimulatedArm::SimulatedArm(const std::array<std::uint8_t, 16>& identifier) : identifier_(identifier) {}

namespace {

// Builds trace text such as "end-effector force (1, 2, 3) N"; the unit follows the closing
// parenthesis directly, so callers pass its leading space or comma themselves.
std::string Vector(const char* label, const ArmPhysics::Vector3f& values, const char* unit) {
    return std::string(label) + " (" + FormatFloats(values.data(), 3) + ")" + unit;
}

// Double vectors are narrowed to float so that both overloads print through the same FormatFloats;
// only the trace text loses the extra precision.
std::string Vector(const char* label, const ArmPhysics::Vector3& values, const char* unit) {
    const ArmPhysics::Vector3f narrow{static_cast<float>(values[0]), static_cast<float>(values[1]),
                                      static_cast<float>(values[2])};
    return Vector(label, narrow, unit);
}

ArmPhysics::Vector3 Widen(const HardwareAPI::Devices::Morvex3::Vector3& values) {
    return {values[0], values[1], values[2]};
}

// Besides the bytes and the trace text, each reply records the header length that the library's
// encoding gives for the matched message.
Reply MakeReply(const Message& message, std::vector<std::uint8_t> bytes, std::string meaning) {
    Reply reply;
    reply.bytes = std::move(bytes);
    reply.meaning = std::move(meaning);
    reply.header_length = Encoding::ReplyHeaderLength(message);
    return reply;
}

}  // namespace

// FindRequest matches the front bytes against the arm's message table; while it needs more bytes,
// consumed stays 0 and the server keeps the input waiting.
Step SimulatedArm::Process(const std::uint8_t* input, std::size_t length) {
    Step step;
    bool need_more = false;
    const Message* message = Encoding::FindRequest(input, length, need_more);
    if (need_more) return step;
    if (message == nullptr) {
        // The arm has no error reply: it ignores what it does not know.
        const bool extended = input[0] == Messages::DeviceId.request_code;
        step.consumed = extended ? Messages::DeviceId.request_length : 1;
        step.meaning = extended ? "unknown extended query (ignored)" : "unknown request (ignored)";
        return step;
    }
    // A message can be recognised before all of its bytes are here; returning consumed 0 waits for
    // the rest.
    if (length < message->request_length) return step;
    step.consumed = message->request_length;

    // Advancing the physics before acting means the time since the last request ran under the
    // previous command, and every reply reflects the elapsed time.
    physics_.AdvanceTo(ArmPhysics::Clock::now());
    const std::uint8_t code = message->request_code;

    // Messages are told apart by their address in the library's table, so the comparisons need the
    // table's own entries, not copies.
    if (message == &Messages::Wakeup) {
        // Waking up also switches the motors off until the first command.
        physics_.Release();
        step.meaning = "wakeup";
        HardwareAPI::Devices::DeviceInfo info;
        info.device_id = kDeviceId;
        info.device_model_number = kModelNumber;
        info.hardware_version = kHardwareVersion;
        info.firmware_version = kFirmwareVersion;
        info.device_id_ext.data = identifier_;
        char text[96];
        std::snprintf(text, sizeof text, "device info: id 0x%04X, model %u, hardware %u, firmware %u",
                      kDeviceId, kModelNumber, kHardwareVersion, kFirmwareVersion);
        step.reply = MakeReply(*message, Encoding::WakeupReply(info), text);
    } else if (message == &Messages::DeviceId) {
        step.meaning = "device identifier query";
        step.reply =
            MakeReply(*message, Encoding::ExtendedReply(*message, identifier_.data()), "device identifier");
    } else if (message == &Messages::FirmwareVersion) {
        step.meaning = "firmware version query";
        step.reply = MakeReply(*message, Encoding::ExtendedReply(*message, kFirmwareVersionBytes),
                               "firmware version \"sim-fw-01.07.002\"");
    } else if (message->request_length == Messages::EndEffectorForce.request_length) {
        const ArmPhysics::Vector3 values = Widen(Encoding::DecodeFloatRequest(input));
        if (code == Messages::EndEffectorForce.request_code) {
            physics_.CommandForce(values);
            step.meaning = Vector("end-effector force", values, " N");
        } else if (code == Messages::EndEffectorPosition.request_code) {
            physics_.CommandPosition(values);
            step.meaning = Vector("end-effector position target", values, " m");
        } else if (code == Messages::JointTorques.request_code) {
            physics_.CommandJointTorques(values);
            step.meaning = Vector("joint torques", values, " N m");
        } else {
            physics_.CommandJointAngles(values);
            step.meaning = Vector("joint angle targets", values, " deg");
        }
        HardwareAPI::Devices::Morvex3::State state;
        std::string meaning;
        // For example, with 3 replay states, the first three state requests get states 0, 1 and 2,
        // and every later one gets state 2, because the index is capped at the last state.
        if (message->reply_code == Messages::EndEffectorForce.reply_code && !replay_.empty()) {
            state = replay_[std::min(replayed_++, replay_.size() - 1)];
            meaning = Vector("replayed state: position", state.position, " m,") +
                      Vector(" velocity", state.velocity, " m/s");
        } else if (message->reply_code == Messages::EndEffectorForce.reply_code) {
            state.position = physics_.Position();
            state.velocity = physics_.Velocity();
            meaning = Vector("state: position", state.position, " m,") +
                      Vector(" velocity", state.velocity, " m/s");
        } else {
            state.position = physics_.JointAnglesDeg();
            state.velocity = physics_.JointVelocitiesDeg();
            meaning = Vector("joint state: angles", state.position, " deg,") +
                      Vector(" velocities", state.velocity, " deg/s");
        }
        step.reply = MakeReply(*message, Encoding::StateReply(*message, state), meaning);
    } else if (message == &Messages::MotorCurrents) {
        step.meaning = "motor currents query";
        const ArmPhysics::Vector3f currents = physics_.MotorCurrents();
        step.reply = MakeReply(*message, Encoding::FloatsReply(*message, currents.data(), 3),
                               Vector("motor currents", currents, " A"));
    } else if (message == &Messages::DeviceOrientation) {
        step.meaning = "base orientation query";
        // The base stands as the kinematics assume: a quarter turn about y,
        // as a unit quaternion x, y, z, w.
        const float orientation[4] = {0.0f, 0.70710678f, 0.0f, 0.70710678f};
        step.reply = MakeReply(*message, Encoding::FloatsReply(*message, orientation, 4),
                               "base orientation (" + FormatFloats(orientation, 4) + ")");
    } else if (message == &Messages::PowerStatus) {
        step.meaning = "power status query";
        step.reply = MakeReply(*message, Encoding::PowerStatusReply(true), "power on");
    } else {
        step.meaning = "temperature query";
        const float temperature = physics_.Temperature();
        step.reply = MakeReply(*message, Encoding::FloatsReply(*message, &temperature, 1),
                               "temperature " + FormatFloats(&temperature, 1) + " C");
    }
    return step;
}

// Accepts push and move with exactly three finite numbers and nothing after them: "push 1 2" and
// "push 1 2 3 4" are both rejected, and so is "push nan 0 0".
std::string SimulatedArm::Control(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    const auto three_numbers = [&words](ArmPhysics::Vector3& values) {
        for (double& value : values) words >> value;
        std::string rest;
        return !words.fail() && !(words >> rest) &&
               std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
    };
    // What happened up to now happened under the old conditions.
    physics_.AdvanceTo(ArmPhysics::Clock::now());
    if (command == "push") {
        ArmPhysics::Vector3 force{};
        if (!three_numbers(force)) return "error: push takes three numbers FX FY FZ (N)";
        physics_.Push(force);
    } else if (command == "move") {
        ArmPhysics::Vector3 point{};
        if (!three_numbers(point)) return "error: move takes three numbers X Y Z (m)";
        // An unreachable point is refused and leaves applied_seconds_ unchanged.
        if (!physics_.MoveTo(point)) return "error: the arm cannot reach that point";
    } else if (command == "time") {
        std::string rest;
        if (words >> rest) return "error: time takes nothing";
        char text[48];
        // Gives the moment of the last accepted push or move, or 0 if there has been none.
        std::snprintf(text, sizeof text, "ok %.9f", applied_seconds_);
        return text;
    } else {
        return "error: unknown command '" + command + "' (push, move, time)";
    }
    // Only accepted push and move commands get here, so errors and time queries never move
    // applied_seconds_.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    applied_seconds_ = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    return "ok";
}

// The arm has no error reply, so all the waiting bytes are dropped without an answer.
Step SimulatedArm::Abandon(const std::uint8_t*, std::size_t length) {
    Step step;
    step.consumed = length;
    step.meaning = "incomplete request (dropped)";
    return step;
}

}  // namespace Simulator
}  // namespace Trevu
