// The log bridge's hand-over point for DeviceCall.
#pragma once

namespace Trevu {
namespace HardwareAPI {
namespace Python {

// Hands the queued log records to the Python handler. With the interpreter
// lock held and no Python error set.
void DeliverLogRecords();

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
