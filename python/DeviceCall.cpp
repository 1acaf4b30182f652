// DeviceCall and the Ctrl-C check of device waits.
//
// Threads. Device waits run with the interpreter lock released, so the check
// never waits for the lock on a thread that is not in a DeviceCall of its
// own: it acts only on the main thread inside a DeviceCall.
#include "DeviceCall.h"

#include <exception>
#include <optional>
#include <utility>

#include "Bindings.h"
#include "LogBridge.h"
#include "Trevu/HardwareAPI/Interrupt.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

unsigned long main_thread_ident = 0;
// DeviceCalls open on this thread (initial-exec: see Library/src/Interrupt.cpp).
__attribute__((tls_model("initial-exec"))) thread_local int device_calls = 0;

// Runs the interpreter's signal handlers, about every 50 ms of a wait. True
// when one raised (KeyboardInterrupt for Ctrl-C); the exception stays set for
// the DeviceCall to raise.
bool CheckSignals() {
    if (device_calls == 0 || PyThread_get_thread_ident() != main_thread_ident) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

}  // namespace

bool InDeviceCall() { return device_calls != 0; }

DeviceCall::DeviceCall() : exceptions_at_start_(std::uncaught_exceptions()) {
    Interrupt::Clear();
    ++device_calls;
}

DeviceCall::~DeviceCall() noexcept(false) {
    --device_calls;
    Interrupt::Clear();
    if (std::uncaught_exceptions() != exceptions_at_start_) return;  // already failing
    // The signal handler's exception waits while the records are handed over.
    std::optional<py::error_already_set> pending;
    if (PyErr_Occurred() != nullptr) pending.emplace();
    if (device_calls == 0) DeliverLogRecords();
    // Set by the signal check that ended a wait: a result must not come with it.
    if (pending) throw std::move(*pending);
}

void InstallInterruptCheck() {
    main_thread_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    Interrupt::SetCheck(CheckSignals);
    // No hook may call into an interpreter that is shutting down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { Interrupt::SetCheck(nullptr); }));
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
