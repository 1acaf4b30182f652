// The ROS 2 messages a Recorder writes: their definitions (the "ros2msg"
// schema text, dependencies appended as ROS 2 bags store them) and their
// encoding in little-endian CDR (XCDR1, the 4-byte encapsulation header
// 00 01 00 00, then the fields, each aligned to its own size counted from the
// end of that header).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {
namespace Ros {

// Appends CDR fields to `out` (cleared, then the encapsulation header).
class Cdr {
public:
    explicit Cdr(std::vector<std::uint8_t>& out);
    void U8(std::uint8_t value);
    void I32(std::int32_t value);
    void U32(std::uint32_t value);
    void F32(float value);
    void F64(double value);
    void String(const std::string& value);  // u32 length with the NUL, the bytes, NUL

private:
    void Align(std::size_t size);
    std::vector<std::uint8_t>& out_;
};

// builtin_interfaces/msg/Time of a count of nanoseconds (0 or more).
struct Time {
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;
    static Time FromNanoseconds(std::int64_t ns);
};

// A message type: its name and its schema text.
struct MessageType {
    const char* name;
    const char* definition;
};

extern const MessageType kPoseStamped;
extern const MessageType kTwistStamped;
extern const MessageType kWrenchStamped;
extern const MessageType kQuaternionStamped;
extern const MessageType kPointStamped;
extern const MessageType kJoy;
extern const MessageType kDiagnosticArray;

using Vector3f = std::array<float, 3>;

// position; orientation the identity.
void EncodePoseStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                       const Vector3f& position);
// linear; angular zero.
void EncodeTwistStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                        const Vector3f& linear);
// force; torque zero.
void EncodeWrenchStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                         const Vector3f& force);
// `wxyz`: w, x, y, z (written x, y, z, w, the message's order).
void EncodeQuaternionStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                             const std::array<float, 4>& wxyz);
void EncodePointStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                        const Vector3f& point);
// No axes; one button per bit of `buttons`, `count` of them.
void EncodeJoy(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id, std::uint8_t buttons,
               std::size_t count);

// One DiagnosticStatus in a DiagnosticArray.
struct Diagnostic {
    std::uint8_t level = 0;  // 0 OK, 1 WARN, 2 ERROR, 3 STALE
    std::string name, message, hardware_id;
    std::vector<std::pair<std::string, std::string>> values;
};
void EncodeDiagnosticArray(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                           const Diagnostic& status);

}  // namespace Ros
}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
