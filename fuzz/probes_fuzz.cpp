// Fuzz target: the question discovery's two probes ask (AskArm, AskHandle),
// on a FuzzStream instead of an opened port. The first selector picks the
// probe; its high bit asks the arm for its identifier too. Whatever the
// bytes, a probe may only accept a port whose first reply byte is the code it
// looks for, and says what that reply held.
#include <cstdint>
#include <cstdlib>

#include "FuzzStream.h"
#include "Trevu/HardwareAPI/Discovery.h"

namespace {

using namespace Trevu::HardwareAPI;
using namespace Trevu::HardwareAPI::Devices;

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TrevuFuzz::Script script = TrevuFuzz::Script::Parse(data, size);
    TrevuFuzz::FuzzStream stream(script);
    const std::uint8_t* reply = script.device_bytes;
    const std::size_t reply_size = script.device_size;
    const std::uint8_t selector = script.operations.front();

    if (selector % 2 == 0) {
        Discovery::ArmProbe result;
        const bool answered =
            Discovery::AskArm(stream, script.behaviour.timeout, (selector & 0x80) != 0, result);
        Require(answered == result.answered);
        if (answered) {
            Require(reply_size >= 1 + DeviceInfo::kWireSize &&
                    reply[0] == Morvex3Messages::Wakeup.reply_code &&
                    result.info.device_model_number == Morvex3::kModelNumber &&
                    reply[3] == Morvex3::kModelNumber && !script.behaviour.writes_fail);
        }
    } else {
        Discovery::HandleProbe result;
        const bool answered = Discovery::AskHandle(stream, script.behaviour.timeout, result);
        Require(answered == result.answered);
        if (answered) {
            Require(
                reply_size >= 1 + HandleMessages::Info.size &&
                (reply[0] == HandleMessages::Info.code || reply[0] == HandleMessages::StatusMessage.code) &&
                !script.behaviour.writes_fail);
            Require(result.has_info == (reply[0] == HandleMessages::Info.code));
        } else {
            Require(!result.has_info);
        }
    }
    return 0;
}
