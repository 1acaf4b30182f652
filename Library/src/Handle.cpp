// Handle: requests, the receive dispatch and the framed status report.
#include "Trevu/HardwareAPI/Devices/Handle.h"

#include <time.h>

#include <algorithm>
#include <ctime>
#include <streambuf>

#include "MonotonicClock.h"
#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"
#include "Trevu/HardwareAPI/Slip.h"
#include "Trevu/HardwareAPI/Wire.h"

namespace Trevu {
namespace HardwareAPI {
namespace Devices {

namespace Messages = HandleMessages;

Handle::Handle(IO::SerialStream* stream) : Device(stream) {}

void Handle::SendDeviceWakeup() { Send(Messages::Wakeup); }

void Handle::RequestStatus() { Send(Messages::StatusRequest); }

void Handle::SendHandleState(std::uint16_t device_id, std::uint8_t data_length,
                             const std::uint8_t* user_data) {
    SendRequest(HandleEncoding::EncodeHandleState(device_id, data_length, user_data, tx_buffer));
}

std::int32_t Handle::Receive() {
    switch (ReadHeaderCode()) {
        case Messages::StatusMessage.code:
            return ReceiveStatusMessage();
        case Messages::ErrorResponse.code:
            return ReceiveErrorResponse();
        case Messages::Info.code:
            return ReceiveInfo();
        default:
            return -1;
    }
}

std::int32_t Handle::ReceiveStatusMessage() {
    const std::uint32_t first = ReadBytes(Messages::StatusMessage.size);
    if (first != Messages::StatusMessage.size) return static_cast<std::int32_t>(first);

    HandleStatusMessage record{};
    HandleEncoding::DecodeStatusMessage(rx_buffer, record);

    const std::uint32_t second = ReadBytes(record.user_data_length);
    const auto total = static_cast<std::int32_t>(first + second);
    if (second != record.user_data_length) return total;
    std::copy(rx_buffer, rx_buffer + record.user_data_length, record.user_data);

    OnReceiveHandleStatusMessage(record.device_id, record.quaternion, record.error_flag,
                                 record.hall_effect_sensor_level, record.user_data_length, record.user_data);
    OnReceiveHandleStatusMessageRecord(record);
    return total;
}

std::int32_t Handle::ReceiveErrorResponse() {
    const std::uint32_t count = ReadBytes(Messages::ErrorResponse.size);
    if (count != Messages::ErrorResponse.size) return static_cast<std::int32_t>(count);
    HandleErrorResponse record{};
    record.device_id = Wire::ReadU16(rx_buffer);
    record.error_code = rx_buffer[2];
    OnReceiveHandleErrorResponse(record.device_id, record.error_code);
    OnReceiveHandleErrorResponseRecord(record);
    return static_cast<std::int32_t>(count);
}

std::int32_t Handle::ReceiveInfo() {
    const std::uint32_t count = ReadBytes(Messages::Info.size);
    if (count != Messages::Info.size) return static_cast<std::int32_t>(count);
    HandleInfo record{};
    record.tool_data_remaining = rx_buffer[0];
    // device_id spans payload bytes 2 and 3, so its high byte is the model
    // number; payload byte 1 is not read.
    record.device_id = Wire::ReadU16(rx_buffer + 2);
    record.device_model_number = rx_buffer[Messages::kInfoModelNumberAt];
    record.hardware_version = rx_buffer[4];
    record.firmware_version = rx_buffer[5];
    OnReceiveHandleInfo(record.tool_data_remaining, record.device_id, record.device_model_number,
                        record.hardware_version, record.firmware_version);
    OnReceiveHandleInfoRecord(record);
    return static_cast<std::int32_t>(count);
}

StrovaneStatus Handle::GetStrovaneStatus() {
    StrovaneStatus no_reply;
    no_reply.error_flag = StrovaneStatus::kNoReply;

    std::uint8_t code = ReadHeaderCode();
    if (code == 0) return no_reply;
    // Skip whatever precedes the report, but stop once the handle falls
    // silent (or the stream fails) rather than waiting for ever, and once the
    // reply timeout has passed without a report: a handle that keeps sending
    // other bytes would otherwise hold the caller for as long as it talks.
    const std::time_t skip_start = std::time(nullptr);
    while (code != Messages::StatusReport.code) {
        if (TimedOut(skip_start) || !TryReadHeaderCode(code)) return no_reply;
    }
    if (ReadBytes(Messages::StatusReport.size) != Messages::StatusReport.size) return no_reply;

    // The report's 18 bytes, stuffed, then one trailing byte: 19 bytes when
    // nothing needed escaping. Each escape pair lengthens the stuffed part by
    // one byte, so a report with escapes is read on, byte by byte, until its
    // 18 bytes are decoded.
    std::uint8_t decoded[Messages::kStatusReportDecodedSize];
    Slip::Decoder decoder(decoded, sizeof decoded);
    std::size_t fed = 0;
    while (fed < Messages::StatusReport.size &&
           decoder.Feed(rx_buffer[fed++]) == Slip::Decoder::State::NeedMore) {
    }
    for (std::size_t extra = 0; decoder.state() == Slip::Decoder::State::NeedMore; ++extra) {
        if (extra == Messages::kStatusReportDecodedSize || ReadBytes(1) != 1) return no_reply;
        decoder.Feed(rx_buffer[0]);
    }
    if (decoder.state() == Slip::Decoder::State::Invalid) {
        StrovaneStatus undecodable;
        undecodable.error_flag = StrovaneStatus::kUndecodable;
        return undecodable;
    }
    // When the stuffed bytes took the whole first read (an escape pair made
    // them longer than 18), the trailing byte has not been read yet.
    if (fed == Messages::StatusReport.size) TakeFrameEnd();
    return DecodeStrovaneStatus(decoded);
}

void Handle::TakeFrameEnd() {
    // The END follows the report's last byte at once on the wire; a sender
    // that closes its reports without one is waited for this long only, and
    // a byte other than END is left to the next read, as the start of the
    // next message.
    constexpr long kFrameEndWaitNs = 2000000;
    if (stream->Available() <= 0) {
        const timespec deadline = MonotonicClock::ToTimespec(MonotonicClock::NowNs() + kFrameEndWaitNs);
        if (stream->WaitReadable(1, deadline) != IO::SerialStream::WaitResult::kReady) return;
    }
    // Peeked through the stream buffer, which leaves the stream's state
    // alone; a peeked byte still counts in Available.
    std::streambuf* buffer = stream->rdbuf();
    using Traits = std::streambuf::traits_type;
    if (buffer != nullptr && buffer->sgetc() == Traits::to_int_type(static_cast<char>(Slip::END))) {
        buffer->sbumpc();
    }
}

StrovaneStatus DecodeStrovaneStatus(const std::uint8_t* decoded) {
    // The report's documented part: the first quaternion component only.
    const HandleEncoding::StatusReportContent content = HandleEncoding::DecodeStatusReport(decoded);
    StrovaneStatus status;
    status.device_id = content.device_id;
    status.error_flag = content.error_flag;
    status.hall_effect_sensor_level = content.hall_effect_sensor_level;
    status.buttons = content.buttons;
    status.battery_level = content.battery_level;
    status.quaternion = content.quaternion[0];
    return status;
}

void Handle::OnReceiveHandleInfoRecord(const HandleInfo&) {}
void Handle::OnReceiveHandleInfo(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) {}
void Handle::OnReceiveHandleStatusMessageRecord(const HandleStatusMessage&) {}
void Handle::OnReceiveHandleStatusMessage(std::uint16_t, const float*, std::uint8_t, std::uint8_t,
                                          std::uint8_t, const std::uint8_t*) {}
void Handle::OnReceiveHandleErrorResponseRecord(const HandleErrorResponse&) {}
void Handle::OnReceiveHandleErrorResponse(std::uint16_t, std::uint8_t) {}

}  // namespace Devices
}  // namespace HardwareAPI
}  // namespace Trevu
