// The probes: one port asked whether an arm or a handle answers there.
#pragma once

#include <chrono>
#include <cstdint>

#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"

namespace Trevu {
namespace HardwareAPI {

namespace Devices {

// The handle that the handle probe uses to learn whether a handle answered
// its wakeup with an info or a status message.
class MyHandle : public Handle {
public:
    using Handle::Handle;

    void OnReceiveHandleInfo(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) override {
        answered = true;
    }
    void OnReceiveHandleStatusMessage(std::uint16_t, const float*, std::uint8_t, std::uint8_t, std::uint8_t,
                                      const std::uint8_t*) override {
        answered = true;
    }

    bool answered = false;
};

}  // namespace Devices

namespace Discovery {

// Probes, each meant to run on a worker thread of its own: 1 when a device of
// the sought kind answered the wakeup on the port, else 0.
std::int32_t ProbeMorvex3(const char* path);
std::int32_t ProbeHandle(const char* path);

// What a probe saw, for callers that want more than yes or no.
struct ArmProbe {
    bool answered = false;     // an arm's wakeup reply (Morvex3::kModelNumber) came
    Devices::DeviceInfo info;  // that reply's identity record
    UUID identifier;           // get_device_id, when asked for; else zeros
};
struct HandleProbe {
    bool answered = false;  // an info or a status message came
    bool has_info = false;  // it was the info message: `info` holds it
    Devices::HandleInfo info{};
    std::uint16_t device_id = 0;  // from either message
};

// The probes themselves, with each reply wait limited to `reply_timeout`
// seconds (ProbeMorvex3 and ProbeHandle use the device default). With
// `read_identifier`, an arm that answered is also asked for its identifier.
// An exception on the way is reported (to the log handler, else printed) and
// counts as no answer.
bool ProbeArm(const char* path, float reply_timeout, bool read_identifier, ArmProbe& result);
bool ProbeHandleDetails(const char* path, float reply_timeout, HandleProbe& result);

// What those probes ask, on a stream that is already open: the wakeup and
// the reply to it, with the same limits and results. The probes open the
// port, ask, and close it again.
bool AskArm(IO::SerialStream& stream, float reply_timeout, bool read_identifier, ArmProbe& result);
bool AskHandle(IO::SerialStream& stream, float reply_timeout, HandleProbe& result);

constexpr std::chrono::seconds kMorvex3ProbeLimit{3};
constexpr std::chrono::seconds kHandleProbeLimit{5};

// Runs a probe on a worker thread and waits up to `limit` for it, as the
// one-port-at-a-time detection does: true only when it answered in time. A
// probe that overruns is still waited for (joined).
bool ProbeWithLimit(std::int32_t (*probe)(const char*), const char* path, std::chrono::seconds limit);

// ProbeHandle with the handle probe's limit.
bool IsHandlePort(const char* path);

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
