// The recorded ROS 2 message types: schema texts and CDR encoders.
#include "RosMessages.h"

#include <cstring>

#include "Trevu/HardwareAPI/Wire.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {
namespace Ros {

namespace {

// Each embedded dependency definition begins with this line of 80 '=' characters, followed by a
// "MSG: package/Type" line naming the type it defines.
#define TREVU_ROS_SEPARATOR \
    "================================================================================\n"

// Appends the definitions of std_msgs/Header and of the builtin_interfaces/Time it contains, so
// every stamped type below pulls in both through this one macro.
#define TREVU_ROS_HEADER                    \
    TREVU_ROS_SEPARATOR                     \
    "MSG: std_msgs/Header\n"                \
    "builtin_interfaces/Time stamp\n"       \
    "string frame_id\n" TREVU_ROS_SEPARATOR \
    "MSG: builtin_interfaces/Time\n"        \
    "int32 sec\n"                           \
    "uint32 nanosec\n"

#define TREVU_ROS_VECTOR3          \
    TREVU_ROS_SEPARATOR            \
    "MSG: geometry_msgs/Vector3\n" \
    "float64 x\n"                  \
    "float64 y\n"                  \
    "float64 z\n"

#define TREVU_ROS_QUATERNION          \
    TREVU_ROS_SEPARATOR               \
    "MSG: geometry_msgs/Quaternion\n" \
    "float64 x\n"                     \
    "float64 y\n"                     \
    "float64 z\n"                     \
    "float64 w\n"

// The CDR layout of std_msgs/Header. Traced for frame_id "base", with offsets counted after the
// 4-byte encapsulation: sec at 0, nanosec at 4, length 5 at 8, "base" and its NUL at 12..16, so
// the next field starts at 17 before any padding.
void Header(Cdr& cdr, Time stamp, const std::string& frame_id) {
    cdr.I32(stamp.sec);
    cdr.U32(stamp.nanosec);
    cdr.String(frame_id);
}

// Each float is widened to float64, as the schemas declare x, y and z. After the header example
// above, the first F64 pads 17 up to 24.
void Vector(Cdr& cdr, const Vector3f& value) {
    for (float component : value) cdr.F64(component);
}

}  // namespace

// The definition lists the top-level fields first, then each dependency once, in
// separator-delimited blocks: Header, Time, Pose, Point, Quaternion.
const MessageType kPoseStamped{"geometry_msgs/msg/PoseStamped",
                               "std_msgs/Header header\n"
                               "geometry_msgs/Pose pose\n" TREVU_ROS_HEADER TREVU_ROS_SEPARATOR
                               "MSG: geometry_msgs/Pose\n"
                               "geometry_msgs/Point position\n"
                               "geometry_msgs/Quaternion orientation\n" TREVU_ROS_SEPARATOR
                               "MSG: geometry_msgs/Point\n"
                               "float64 x\n"
                               "float64 y\n"
                               "float64 z\n" TREVU_ROS_QUATERNION};

const MessageType kTwistStamped{"geometry_msgs/msg/TwistStamped",
                                "std_msgs/Header header\n"
                                "geometry_msgs/Twist twist\n" TREVU_ROS_HEADER TREVU_ROS_SEPARATOR
                                "MSG: geometry_msgs/Twist\n"
                                "geometry_msgs/Vector3 linear\n"
                                "geometry_msgs/Vector3 angular\n" TREVU_ROS_VECTOR3};

const MessageType kWrenchStamped{"geometry_msgs/msg/WrenchStamped",
                                 "std_msgs/Header header\n"
                                 "geometry_msgs/Wrench wrench\n" TREVU_ROS_HEADER TREVU_ROS_SEPARATOR
                                 "MSG: geometry_msgs/Wrench\n"
                                 "geometry_msgs/Vector3 force\n"
                                 "geometry_msgs/Vector3 torque\n" TREVU_ROS_VECTOR3};

// The quaternion follows the header directly, so only the Header/Time and Quaternion blocks are
// needed.
const MessageType kQuaternionStamped{
    "geometry_msgs/msg/QuaternionStamped",
    "std_msgs/Header header\n"
    "geometry_msgs/Quaternion quaternion\n" TREVU_ROS_HEADER TREVU_ROS_QUATERNION};

const MessageType kPointStamped{"geometry_msgs/msg/PointStamped",
                                "std_msgs/Header header\n"
                                "geometry_msgs/Point point\n" TREVU_ROS_HEADER TREVU_ROS_SEPARATOR
                                "MSG: geometry_msgs/Point\n"
                                "float64 x\n"
                                "float64 y\n"
                                "float64 z\n"};

// Arrays of primitives need no definition blocks, so Header and Time are the only dependencies.
const MessageType kJoy{"sensor_msgs/msg/Joy",
                       "std_msgs/Header header\n"
                       "float32[] axes\n"
                       "int32[] buttons\n" TREVU_ROS_HEADER};

// The byte constants OK..STALE are part of the schema text only and occupy no bytes in CDR, which
// is why the encoder writes just the level.
const MessageType kDiagnosticArray{
    "diagnostic_msgs/msg/DiagnosticArray",
    "std_msgs/Header header\n"
    "diagnostic_msgs/DiagnosticStatus[] status\n" TREVU_ROS_HEADER TREVU_ROS_SEPARATOR
    "MSG: diagnostic_msgs/DiagnosticStatus\n"
    "byte OK=0\n"
    "byte WARN=1\n"
    "byte ERROR=2\n"
    "byte STALE=3\n"
    "byte level\n"
    "string name\n"
    "string message\n"
    "string hardware_id\n"
    "diagnostic_msgs/KeyValue[] values\n" TREVU_ROS_SEPARATOR
    "MSG: diagnostic_msgs/KeyValue\n"
    "string key\n"
    "string value\n"};

#undef TREVU_ROS_SEPARATOR
#undef TREVU_ROS_HEADER
#undef TREVU_ROS_VECTOR3
#undef TREVU_ROS_QUATERNION

// --- CDR ---------------------------------------------------------------------

// Alignment counts from the end of the encapsulation header.
constexpr std::size_t kEncapsulation = 4;

// Only a reference to `out` is kept, so the vector must outlive this Cdr. assign() drops any
// earlier contents, so every message starts its alignment from zero.
Cdr::Cdr(std::vector<std::uint8_t>& out) : out_(out) {
    // CDR, little-endian; options 0.
    out_.assign(kEncapsulation, 0x00);
    // Bytes 0 and 1 form the representation identifier, and setting byte 1 gives 00 01.
    out_[1] = 0x01;
}

// Pads with zero bytes until the payload length is a multiple of `size` (1, 4 or 8). Examples:
// payload length 17 with size 8 gets 7 bytes; length 8 with size 4 gets none.
void Cdr::Align(std::size_t size) {
    while ((out_.size() - kEncapsulation) % size != 0) out_.push_back(0);
}

void Cdr::U8(std::uint8_t value) { out_.push_back(value); }

// Sent as the unsigned value with the same bit pattern, so it shares U32's alignment and byte
// writing. For example, -1 goes out as FF FF FF FF.
void Cdr::I32(std::int32_t value) { U32(static_cast<std::uint32_t>(value)); }

// resize() adds four bytes, and the write fills them, counted from the new end.
void Cdr::U32(std::uint32_t value) {
    Align(4);
    out_.resize(out_.size() + 4);
    Wire::WriteU32(out_.data() + out_.size() - 4, value);
}

void Cdr::F32(float value) {
    Align(4);
    out_.resize(out_.size() + 4);
    Wire::WriteFloat(out_.data() + out_.size() - 4, value);
}

void Cdr::F64(double value) {
    Align(8);
    out_.resize(out_.size() + 8);
    Wire::WriteDouble(out_.data() + out_.size() - 8, value);
}

// An empty string still takes 5 bytes: a length of 1 and the NUL. No padding follows, and the next
// aligned field adds it.
void Cdr::String(const std::string& value) {
    U32(static_cast<std::uint32_t>(value.size() + 1));
    out_.insert(out_.end(), value.begin(), value.end());
    out_.push_back(0);
}

// Negative counts become time zero. Example: 1500000000 ns gives sec 1, nanosec 500000000.
Time Time::FromNanoseconds(std::int64_t ns) {
    if (ns < 0) ns = 0;
    Time time;
    time.sec = static_cast<std::int32_t>(ns / 1000000000);
    time.nanosec = static_cast<std::uint32_t>(ns % 1000000000);
    return time;
}

// --- Messages ------------------------------------------------------------------

void EncodePoseStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                       const Vector3f& position) {
    // The Cdr constructor resets `out`, so `out` ends up holding exactly this one message.
    Cdr cdr(out);
    Header(cdr, stamp, frame_id);
    Vector(cdr, position);
    // The identity orientation, in the message's x, y, z, w order.
    for (double component : {0.0, 0.0, 0.0, 1.0}) cdr.F64(component);
}

void EncodeTwistStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                        const Vector3f& linear) {
    Cdr cdr(out);
    Header(cdr, stamp, frame_id);
    Vector(cdr, linear);
    // The schema's second Vector3 (angular) is written as zeros.
    Vector(cdr, Vector3f{});
}

void EncodeWrenchStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                         const Vector3f& force) {
    Cdr cdr(out);
    Header(cdr, stamp, frame_id);
    Vector(cdr, force);
    // The torque vector is written as zeros.
    Vector(cdr, Vector3f{});
}

void EncodeQuaternionStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                             const std::array<float, 4>& wxyz) {
    Cdr cdr(out);
    Header(cdr, stamp, frame_id);
    for (std::size_t i : {1, 2, 3, 0}) cdr.F64(wxyz[i]);
}

void EncodePointStamped(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                        const Vector3f& point) {
    Cdr cdr(out);
    Header(cdr, stamp, frame_id);
    Vector(cdr, point);
}

void EncodeJoy(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id, std::uint8_t buttons,
               std::size_t count) {
    Cdr cdr(out);
    Header(cdr, stamp, frame_id);
    // A sequence length of 0 encodes the empty axes array.
    cdr.U32(0);  // axes
    cdr.U32(static_cast<std::uint32_t>(count));
    // Bit i becomes button i. For example, buttons 0b101 with count 3 yields the int32 values 1,
    // 0, 1.
    for (std::size_t bit = 0; bit < count; ++bit) cdr.I32((buttons >> bit) & 1);
}

void EncodeDiagnosticArray(std::vector<std::uint8_t>& out, Time stamp, const std::string& frame_id,
                           const Diagnostic& status) {
    Cdr cdr(out);
    Header(cdr, stamp, frame_id);
    // A sequence length of 1: the status array holds exactly this one status.
    cdr.U32(1);
    // A byte needs no alignment. The String length after it pads the offset up to a multiple of 4.
    cdr.U8(status.level);
    cdr.String(status.name);
    cdr.String(status.message);
    cdr.String(status.hardware_id);
    // The count of key/value pairs, followed by each pair as two strings, key first.
    cdr.U32(static_cast<std::uint32_t>(status.values.size()));
    for (const auto& [key, value] : status.values) {
        cdr.String(key);
        cdr.String(value);
    }
}

}  // namespace Ros
}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
