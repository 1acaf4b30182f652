// The guard around every device operation of the bindings: DeviceCall (Ctrl-C
// and the hand-over of log records), ReleasedDeviceCall and Released, which
// release the interpreter lock around device I/O.
#pragma once

#include <pybind11/pybind11.h>

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace py = pybind11;

// Around one device operation, with the interpreter lock held: ends with the
// queued log records handed to the Python handler and, when a signal handler
// ended a wait (Ctrl-C), its exception (KeyboardInterrupt) raised. Only waits
// inside such a call check for Ctrl-C.
class DeviceCall {
public:
    DeviceCall();
    ~DeviceCall() noexcept(false);
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

private:
    int exceptions_at_start_;
};

// As DeviceCall, with the interpreter lock released in between: the binding's
// way of releasing the lock around device I/O (also as a py::call_guard).
class ReleasedDeviceCall {
private:
    DeviceCall call_;  // declared first: finishes after the lock is back
    py::gil_scoped_release release_;
};

// Runs one device operation with the interpreter lock released, as a
// ReleasedDeviceCall, and returns its result: the one way the bindings release
// the lock around device I/O (py::call_guard<ReleasedDeviceCall> where a whole
// method is the operation). The operation must not touch Python objects.
template <typename Operation>
auto Released(Operation&& operation) -> decltype(operation()) {
    ReleasedDeviceCall release;
    return operation();
}

// True while a DeviceCall is open on the calling thread: any thread, with or
// without the interpreter lock.
bool InDeviceCall();

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
