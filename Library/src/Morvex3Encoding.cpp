// The arm's side of its messages: replies and requests as the device sees them.
#include "Trevu/HardwareAPI/Devices/Morvex3Encoding.h"

#include <algorithm>

#include "Trevu/HardwareAPI/Wire.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {
namespace Morvex3Encoding {

// Every reply builder starts here, so the buffer is always ReplyLength bytes and zero-filled. Byte
// 0 is the reply code. Byte 1 takes the sub-code only when it is nonzero; otherwise it stays zero
// or belongs to the payload.
std::vector<std::uint8_t> EmptyReply(const Message& message) {
    std::vector<std::uint8_t> reply(ReplyLength(message), 0);
    reply[0] = message.reply_code;
    if (message.sub_code != 0) reply[1] = message.sub_code;
    return reply;
}

std::vector<std::uint8_t> WakeupReply(const DeviceInfo& info) {
    std::vector<std::uint8_t> reply = EmptyReply(Morvex3Messages::Wakeup);
    // The device info is written straight after the one-byte reply code, over the zeroed bytes.
    info.Encode(reply.data() + 1);
    return reply;
}

std::vector<std::uint8_t> ExtendedReply(const Message& message, const std::uint8_t* value) {
    std::vector<std::uint8_t> reply = EmptyReply(message);
    // The payload begins after the header, whose length depends on whether the message has a
    // sub-code.
    std::uint8_t* payload = reply.data() + ReplyHeaderLength(message);
    payload[0] = Morvex3Messages::kExtendedValueLength;
    // One length byte comes first, then kExtendedValueLength bytes copied from `value`, which must
    // hold at least that many.
    std::copy(value, value + Morvex3Messages::kExtendedValueLength, payload + 1);
    return reply;
}

std::vector<std::uint8_t> StateReply(const Message& message, const Morvex3::State& state) {
    std::vector<std::uint8_t> reply = EmptyReply(message);
    Morvex3::EncodeState(state, reply.data() + ReplyHeaderLength(message));
    return reply;
}

std::vector<std::uint8_t> FloatsReply(const Message& message, const float* values, std::size_t count) {
    std::vector<std::uint8_t> reply = EmptyReply(message);
    // Clamps the count so writes stay inside the payload. For example, reply_size 12 with count 5
    // writes only 3 floats; unwritten slots stay zero.
    count = std::min<std::size_t>(count, message.reply_size / 4);
    std::uint8_t* payload = reply.data() + ReplyHeaderLength(message);
    for (std::size_t i = 0; i < count; ++i) Wire::WriteFloat(payload + 4 * i, values[i]);
    return reply;
}

std::vector<std::uint8_t> PowerStatusReply(bool on) {
    std::vector<std::uint8_t> reply = EmptyReply(Morvex3Messages::PowerStatus);
    // Byte 1 carries the on/off flag whatever the message's sub-code is.
    reply[1] = on ? 1 : 0;
    return reply;
}

// Scans kAll in order and returns the first match. `input` must hold at least one byte. A
// sub-coded candidate met with only one byte sets need_more and ends the scan, even if a later
// entry might match.
const Message* FindRequest(const std::uint8_t* input, std::size_t length, bool& need_more) {
    need_more = false;
    for (const Message* message : Morvex3Messages::kAll) {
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

void EncodeFloatRequest(const Message& message, const Morvex3::Vector3& values, std::uint8_t* request) {
    Morvex3::EncodeFloatsInto(message, values, request);
}

Morvex3::Vector3 DecodeFloatRequest(const std::uint8_t* request) {
    // Three 4-byte floats at offsets 1, 5 and 9, after the request code, so `request` must hold 13
    // bytes.
    return {Wire::ReadFloat(request + 1), Wire::ReadFloat(request + 5), Wire::ReadFloat(request + 9)};
}

}  // namespace Morvex3Encoding
}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
