// Fuzz target: the handle's Receive dispatch, its status report and its
// requests, on arbitrary device bytes.
//
// A RecordingHandle keeps a copy of every hook's arguments (so the sanitizers
// see each pointer read over its whole announced length) and checks that the
// field-form and record-form hooks agree, come in pairs, and match what
// Receive returns. GetStrovaneStatus results are checked against the ranges
// its decoding allows.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzStream.h"
#include "Trevu/HardwareAPI/Devices/Handle.h"

namespace {

using namespace Trevu::HardwareAPI::Devices;

// Aborts on a failed check so the fuzzer records a crash; it stays active whatever NDEBUG is set
// to.
void Require(bool condition) {
    if (!condition) std::abort();
}

// Each field-form hook appends a Call. The matching record-form hook must then find that Call
// unpaired at the back of the list, check that every field agrees, and mark it paired. A record
// hook with no field hook before it, or a second record for the same call, aborts.
class RecordingHandle : public Handle {
public:
    using Handle::Handle;

    enum class Kind { None, Info, Status, Error };

    struct Call {
        Kind kind = Kind::None;
        bool record_seen = false;
        std::uint16_t device_id = 0;
        std::array<std::uint8_t, 5> bytes{};  // the small integer fields, in hook order
        std::array<float, 4> quaternion{};
        std::vector<std::uint8_t> user_data;
    };

    // Holds one entry per field-form hook call, in the order Receive made them.
    std::vector<Call> calls;

    void OnReceiveHandleInfo(std::uint8_t tool_data_remaining, std::uint16_t device_id,
                             std::uint8_t device_model_number, std::uint8_t hardware_version,
                             std::uint8_t firmware_version) override {
        Call call;
        call.kind = Kind::Info;
        call.device_id = device_id;
        // Info uses four of the five slots, and its record check reads them back in this order.
        call.bytes = {tool_data_remaining, device_model_number, hardware_version, firmware_version, 0};
        calls.push_back(call);
    }

    void OnReceiveHandleInfoRecord(const HandleInfo& record) override {
        Call& call = LastUnpaired(Kind::Info);
        Require(record.device_id == call.device_id && record.tool_data_remaining == call.bytes[0] &&
                record.device_model_number == call.bytes[1] && record.hardware_version == call.bytes[2] &&
                record.firmware_version == call.bytes[3]);
        call.record_seen = true;
    }

    void OnReceiveHandleStatusMessage(std::uint16_t device_id, const float* quaternion,
                                      std::uint8_t error_flag, std::uint8_t hall_effect_sensor_level,
                                      std::uint8_t user_data_length, const std::uint8_t* user_data) override {
        Call call;
        call.kind = Kind::Status;
        call.device_id = device_id;
        // Slot 2 holds user_data_length, which CheckReceive adds to the fixed status size.
        call.bytes = {error_flag, hall_effect_sensor_level, user_data_length, 0, 0};
        // Both copies read the full announced length from the hook's pointers, so a pointer
        // shorter than its length is read past its end where the sanitizers see it.
        std::memcpy(call.quaternion.data(), quaternion, sizeof(float) * 4);
        call.user_data.assign(user_data, user_data + user_data_length);
        calls.push_back(call);
    }

    void OnReceiveHandleStatusMessageRecord(const HandleStatusMessage& record) override {
        Call& call = LastUnpaired(Kind::Status);
        Require(record.device_id == call.device_id && record.error_flag == call.bytes[0] &&
                record.hall_effect_sensor_level == call.bytes[1] && record.user_data_length == call.bytes[2]);
        Require(std::memcmp(record.quaternion, call.quaternion.data(), sizeof record.quaternion) == 0);
        Require(std::equal(call.user_data.begin(), call.user_data.end(), record.user_data));
        // Record bytes past the announced length must be zero; for example, length 2 requires
        // bytes 2 onward to be 0.
        for (std::size_t i = record.user_data_length; i < sizeof record.user_data; ++i) {
            Require(record.user_data[i] == 0);
        }
        call.record_seen = true;
    }

    void OnReceiveHandleErrorResponse(std::uint16_t device_id, std::uint8_t error_code) override {
        Call call;
        call.kind = Kind::Error;
        call.device_id = device_id;
        call.bytes = {error_code, 0, 0, 0, 0};
        calls.push_back(call);
    }

    void OnReceiveHandleErrorResponseRecord(const HandleErrorResponse& record) override {
        Call& call = LastUnpaired(Kind::Error);
        Require(record.device_id == call.device_id && record.error_code == call.bytes[0]);
        call.record_seen = true;
    }

private:
    // The field-form call that a record-form call completes: the last one,
    // of the same kind, not yet completed.
    Call& LastUnpaired(Kind kind) {
        // Requires the last call to be of the same kind and still unpaired.
        Require(!calls.empty() && calls.back().kind == kind && !calls.back().record_seen);
        return calls.back();
    }
};

// A single Receive may fire at most one field-form hook. Its return value must lie between -1 and
// the largest status message, which is the fixed size plus 255 user bytes.
void CheckReceive(RecordingHandle& handle) {
    const std::size_t calls_before = handle.calls.size();
    const std::int32_t result = handle.Receive();
    const std::size_t new_calls = handle.calls.size() - calls_before;
    Require(new_calls <= 1);
    Require(result >= -1 && result <= HandleMessages::StatusMessage.size + 255);
    // When no hook fired, only the range check applies.
    if (new_calls == 0) return;
    const RecordingHandle::Call& call = handle.calls.back();
    // The record-form hook must have followed within the same Receive.
    Require(call.record_seen);
    switch (call.kind) {
        case RecordingHandle::Kind::Info:
            Require(result == HandleMessages::Info.size);
            break;
        case RecordingHandle::Kind::Error:
            Require(result == HandleMessages::ErrorResponse.size);
            break;
        case RecordingHandle::Kind::Status:
            Require(result == HandleMessages::StatusMessage.size + call.bytes[2]);
            break;
        // No hook pushes Kind::None, so reaching this case aborts.
        case RecordingHandle::Kind::None:
            Require(false);
    }
}

// A battery level of exactly 0 marks a failed read. In that case every other field must be zero
// and the error flag must be one of the two failure codes.
void CheckStrovaneStatus(Handle& handle) {
    const StrovaneStatus status = handle.GetStrovaneStatus();
    Require(status.hall_effect_sensor_level <= 0x1F && status.buttons <= 7);
    const bool failed = status.battery_level == 0.0f;
    if (failed) {
        Require(status.device_id == 0 && status.quaternion == 0.0f && status.hall_effect_sensor_level == 0 &&
                status.buttons == 0 &&
                (status.error_flag == StrovaneStatus::kUndecodable ||
                 status.error_flag == StrovaneStatus::kNoReply));
    } else {
        // The highest level a report carries is 3.0 + 255 × 0.005 = 4.275; the extra 0.0001 allows
        // for float rounding.
        Require(status.battery_level >= 3.0f && status.battery_level <= 4.2751f);
        // Q15 values run from -1 up to 32767/32768, so 1.0 itself is out of range.
        Require(status.quaternion >= -1.0f && status.quaternion < 1.0f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TrevuFuzz::Script script = TrevuFuzz::Script::Parse(data, size);
    TrevuFuzz::FuzzStream stream(script);
    RecordingHandle handle(&stream);
    // The behaviour byte's timeout bounds each wait. Under the virtual clock, a silent device ends
    // a wait after a few polls.
    handle.timeout = script.behaviour.timeout;

    for (const std::uint8_t selector : script.operations) {
        // The selector modulo 5 picks the operation; for example, 8 runs RequestStatus.
        switch (selector % 5) {
            case 0:
                CheckReceive(handle);
                break;
            case 1:
                CheckStrovaneStatus(handle);
                break;
            case 2:
                handle.SendDeviceWakeup();
                break;
            case 3:
                handle.RequestStatus();
                break;
            case 4: {
                // The selector's high bits choose how much user data goes out.
                std::array<std::uint8_t, 255> user_data;
                for (std::size_t i = 0; i < user_data.size(); ++i) {
                    user_data[i] = static_cast<std::uint8_t>(i);
                }
                // Only selectors of the form 5k + 4 reach this case, so the length is 5k. Selector
                // 24 sends 20 bytes, and the largest selector, 254, sends 250.
                const auto length = static_cast<std::uint8_t>((selector / 5) * 5);
                // With no user data, a null pointer is passed.
                handle.SendHandleState(0x1234, length, length > 0 ? user_data.data() : nullptr);
                // One of three things must hold: nothing has been written yet, the last write was
                // the whole request (head plus user data), or a refused write left the stream not
                // good.
                Require(stream.device().writes().empty() ||
                        stream.device().writes().back() ==
                            HandleMessages::HandleState.request_length + length ||
                        !stream.good());
                break;
            }
        }
    }
    return 0;
}
