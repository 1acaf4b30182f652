// The arm's requests and replies, decoded and built with the library's own
// message table and wire helpers.
#include "SimulatedArm.h"

#include <algorithm>
#include <cstdio>

#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Wire.h"
#include "Trace.h"

namespace Trevu {
namespace Simulator {

namespace Messages = HardwareAPI::Devices::Morvex3Messages;
namespace Wire = HardwareAPI::Wire;
using HardwareAPI::Devices::Message;

// A version-4 style UUID; the wakeup's extended identifier is the same value.
const std::uint8_t SimulatedArm::kIdentifier[16] = {0x5f, 0x3a, 0x9c, 0x21, 0x7e, 0x84,
                                                    0x4b, 0x6d, 0xa1, 0x0c, 0xd3, 0x58,
                                                    0xe2, 0x97, 0x46, 0xb0};
// The firmware reports its version as 16 bytes; this one is readable text.
const std::uint8_t SimulatedArm::kFirmwareVersionBytes[16] = {
    's', 'i', 'm', '-', 'f', 'w', '-', '0', '1', '.', '0', '7', '.', '0', '0', '2'};

SimulatedArm::SimulatedArm() {
    std::copy(kIdentifier, kIdentifier + 16, identifier_.begin());
}

SimulatedArm::SimulatedArm(const std::array<std::uint8_t, 16>& identifier) : identifier_(identifier) {}

namespace {

const Message* const kTable[] = {
    &Messages::Wakeup,           &Messages::DeviceId,          &Messages::FirmwareVersion,
    &Messages::EndEffectorForce, &Messages::EndEffectorPosition, &Messages::JointTorques,
    &Messages::JointAngles,      &Messages::MotorCurrents,     &Messages::DeviceOrientation,
    &Messages::PowerStatus,      &Messages::Temperature,
};

// The message whose request starts the input; null for an unknown code (or
// an unknown extended query once its second byte is there).
const Message* FindRequest(const std::uint8_t* input, std::size_t length, bool& need_more) {
    need_more = false;
    for (const Message* message : kTable) {
        if (message->request_code != input[0]) continue;
        if (message->sub_code == 0) return message;
        if (length < 2) {
            need_more = true;
            return nullptr;
        }
        if (message->sub_code == input[1]) return message;
    }
    return nullptr;
}

// A reply with the message's header code(s) and a zeroed payload.
Reply EmptyReply(const Message& message) {
    Reply reply;
    reply.header_length = message.sub_code != 0 ? 2 : 1;
    reply.bytes.assign(reply.header_length + message.reply_size, 0);
    reply.bytes[0] = message.reply_code;
    if (message.sub_code != 0) reply.bytes[1] = message.sub_code;
    return reply;
}

std::uint8_t* Payload(Reply& reply) { return reply.bytes.data() + reply.header_length; }

void PutFloats(Reply& reply, const float* values, std::size_t count, std::size_t at = 0) {
    for (std::size_t i = 0; i < count; ++i) Wire::WriteFloat(Payload(reply) + at + 4 * i, values[i]);
}

ArmPhysics::Vector3 RequestFloats(const std::uint8_t* request) {
    return {Wire::ReadFloat(request + 1), Wire::ReadFloat(request + 5), Wire::ReadFloat(request + 9)};
}

std::string Vector(const char* label, const ArmPhysics::Vector3f& values, const char* unit) {
    return std::string(label) + " (" + FormatFloats(values.data(), 3) + ")" + unit;
}

std::string Vector(const char* label, const ArmPhysics::Vector3& values, const char* unit) {
    const ArmPhysics::Vector3f narrow{static_cast<float>(values[0]), static_cast<float>(values[1]),
                                      static_cast<float>(values[2])};
    return Vector(label, narrow, unit);
}

Reply IdentifierReply(const Message& message, const std::uint8_t* bytes, const char* what) {
    Reply reply = EmptyReply(message);
    Payload(reply)[0] = 16;
    std::copy(bytes, bytes + 16, Payload(reply) + 1);
    reply.meaning = what;
    return reply;
}

}  // namespace

Step SimulatedArm::Process(const std::uint8_t* input, std::size_t length) {
    Step step;
    bool need_more = false;
    const Message* message = FindRequest(input, length, need_more);
    if (need_more) return step;
    if (message == nullptr) {
        // The arm has no error reply: it ignores what it does not know.
        const bool extended = input[0] == Messages::DeviceId.request_code;
        step.consumed = extended ? 2 : 1;
        step.meaning = extended ? "unknown extended query (ignored)" : "unknown request (ignored)";
        return step;
    }
    if (length < message->request_length) return step;
    step.consumed = message->request_length;

    physics_.AdvanceTo(ArmPhysics::Clock::now());
    Reply reply = EmptyReply(*message);
    const std::uint8_t code = message->request_code;

    if (message == &Messages::Wakeup) {
        // Waking up also switches the motors off until the first command.
        physics_.Release();
        step.meaning = "wakeup";
        std::uint8_t* payload = Payload(reply);
        Wire::WriteU16(payload, kDeviceId);
        payload[2] = kModelNumber;
        payload[3] = kHardwareVersion;
        payload[4] = kFirmwareVersion;
        std::copy(identifier_.begin(), identifier_.end(), payload + 5);
        char text[96];
        std::snprintf(text, sizeof text, "device info: id 0x%04X, model %u, hardware %u, firmware %u",
                      kDeviceId, kModelNumber, kHardwareVersion, kFirmwareVersion);
        reply.meaning = text;
    } else if (message == &Messages::DeviceId) {
        step.meaning = "device identifier query";
        reply = IdentifierReply(*message, identifier_.data(), "device identifier");
    } else if (message == &Messages::FirmwareVersion) {
        step.meaning = "firmware version query";
        reply = IdentifierReply(*message, kFirmwareVersionBytes, "firmware version \"sim-fw-01.07.002\"");
    } else if (message->request_length == Messages::EndEffectorForce.request_length) {
        const ArmPhysics::Vector3 values = RequestFloats(input);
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
        ArmPhysics::Vector3f first;
        ArmPhysics::Vector3f second;
        if (message->reply_code == Messages::EndEffectorForce.reply_code) {
            first = physics_.Position();
            second = physics_.Velocity();
            reply.meaning = Vector("state: position", first, " m,") + Vector(" velocity", second, " m/s");
        } else {
            first = physics_.JointAnglesDeg();
            second = physics_.JointVelocitiesDeg();
            reply.meaning =
                Vector("joint state: angles", first, " deg,") + Vector(" velocities", second, " deg/s");
        }
        PutFloats(reply, first.data(), 3);
        PutFloats(reply, second.data(), 3, 12);
    } else if (message == &Messages::MotorCurrents) {
        step.meaning = "motor currents query";
        const ArmPhysics::Vector3f currents = physics_.MotorCurrents();
        PutFloats(reply, currents.data(), 3);
        reply.meaning = Vector("motor currents", currents, " A");
    } else if (message == &Messages::DeviceOrientation) {
        step.meaning = "base orientation query";
        // The base stands as the kinematics assume: a quarter turn about y,
        // as a unit quaternion x, y, z, w.
        const float orientation[4] = {0.0f, 0.70710678f, 0.0f, 0.70710678f};
        PutFloats(reply, orientation, 4);
        reply.meaning = "base orientation (" + FormatFloats(orientation, 4) + ")";
    } else if (message == &Messages::PowerStatus) {
        step.meaning = "power status query";
        Payload(reply)[0] = 1;
        reply.meaning = "power on";
    } else {
        step.meaning = "temperature query";
        const float temperature = physics_.Temperature();
        PutFloats(reply, &temperature, 1);
        reply.meaning = "temperature " + FormatFloats(&temperature, 1) + " C";
    }
    step.reply = std::move(reply);
    return step;
}

Step SimulatedArm::Abandon(const std::uint8_t*, std::size_t length) {
    Step step;
    step.consumed = length;
    step.meaning = "incomplete request (dropped)";
    return step;
}

}  // namespace Simulator
}  // namespace Trevu
