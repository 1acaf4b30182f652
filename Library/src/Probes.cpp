// The probes: open a port, ask for a wakeup reply, close it again.
#include "Trevu/HardwareAPI/Discovery/Probes.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>

#include "Log.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Interrupt.h"

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

namespace {

// Opens a stream for a probe; null when the port cannot be opened, or a
// servo loop of this process drives it (a wakeup would land among its forces;
// another process's loop makes the open fail).
std::unique_ptr<IO::SerialStream> OpenProbeStream(const char* path) {
    if (IO::IsClaimedHere(path)) return nullptr;
    auto stream = std::make_unique<IO::SerialStream>(path, false);
    if (stream->Open() != 1) return nullptr;
    return stream;
}

// The probe's handle: MyHandle's answer, plus what the message said.
class RecordingHandle : public Devices::MyHandle {
public:
    RecordingHandle(IO::SerialStream* stream, HandleProbe& result) : MyHandle(stream), result_(result) {}

    void OnReceiveHandleInfoRecord(const Devices::HandleInfo& record) override {
        result_.has_info = true;
        result_.info = record;
        result_.device_id = record.device_id;
    }
    void OnReceiveHandleStatusMessageRecord(const Devices::HandleStatusMessage& record) override {
        result_.device_id = record.device_id;
    }

private:
    HandleProbe& result_;
};

}  // namespace

bool AskArm(IO::SerialStream& stream, float reply_timeout, bool read_identifier, ArmProbe& result) {
    result = ArmProbe();
    Devices::Morvex3 arm(&stream);
    arm.timeout = reply_timeout;
    arm.SendDeviceWakeup();
    const bool answered = arm.ReceiveDeviceInfo(result.info);
    result.answered = answered && result.info.device_model_number == Devices::Morvex3::kModelNumber;
    if (result.answered && read_identifier) result.identifier = arm.get_device_id();
    return result.answered;
}

bool AskHandle(IO::SerialStream& stream, float reply_timeout, HandleProbe& result) {
    result = HandleProbe();
    RecordingHandle handle(&stream, result);
    handle.timeout = reply_timeout;
    handle.SendDeviceWakeup();
    handle.Receive();
    result.answered = handle.answered;
    return result.answered;
}

bool ProbeArm(const char* path, float reply_timeout, bool read_identifier, ArmProbe& result) {
    result = ArmProbe();
    std::unique_ptr<IO::SerialStream> stream;
    try {
        stream = OpenProbeStream(path);
        if (!stream) return false;
        AskArm(*stream, reply_timeout, read_identifier, result);
        stream->Close();
        return result.answered;
    } catch (const std::exception& error) {
        LogProbeException(path, LogStream::kStdout, error.what());
        result.answered = false;
        return false;
    }
}

bool ProbeHandleDetails(const char* path, float reply_timeout, HandleProbe& result) {
    result = HandleProbe();
    std::unique_ptr<IO::SerialStream> stream;
    try {
        stream = OpenProbeStream(path);
        if (!stream) return false;
        AskHandle(*stream, reply_timeout, result);
        stream->Close();
        return result.answered;
    } catch (const std::exception& error) {
        LogProbeException(path, LogStream::kStderr, error.what());
        result.answered = false;
        return false;
    }
}

std::int32_t ProbeMorvex3(const char* path) {
    ArmProbe result;
    return ProbeArm(path, Devices::Device::kDefaultTimeout, false, result) ? 1 : 0;
}

std::int32_t ProbeHandle(const char* path) {
    HandleProbe result;
    return ProbeHandleDetails(path, Devices::Device::kDefaultTimeout, result) ? 1 : 0;
}

// The wait goes in short steps so that an interruption of the caller (Ctrl-C)
// ends the probe's own waits too; the probe then counts as not answering.
bool ProbeWithLimit(std::int32_t (*probe)(const char*), const char* path, std::chrono::seconds limit) {
    std::atomic<bool> cancelled{false};
    std::future<std::int32_t> result = std::async(std::launch::async, [probe, path, &cancelled] {
        const Interrupt::Link link(&cancelled);
        return probe(path);
    });
    const auto give_up = std::chrono::steady_clock::now() + limit;
    Interrupt::Poll interrupt;
    interrupt.Interrupted();  // starts its clock
    while (result.wait_for(std::chrono::milliseconds(Interrupt::kCheckPeriodMs)) !=
           std::future_status::ready) {
        if (!cancelled && interrupt.Interrupted()) cancelled = true;
    }
    if (cancelled || std::chrono::steady_clock::now() > give_up) {
        result.get();  // an exception stored by the late probe propagates
        return false;
    }
    try {
        return result.get() != 0;
    } catch (const std::exception& error) {
        LogProbeException(path, LogStream::kStderr, error.what());
        return false;
    }
}

bool IsHandlePort(const char* path) { return ProbeWithLimit(ProbeHandle, path, kHandleProbeLimit); }

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
