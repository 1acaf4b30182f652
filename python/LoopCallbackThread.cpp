// The Python thread that calls a ServoLoop's callback at callback_hz with
// the loop's latest state, and stops the loop when the callback raises.
#include <chrono>

#include "LoopObject.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

// --- The callback thread ---------------------------------------------------

void LoopObject::StartCallbackThread() {
    auto shared = std::make_shared<CallbackState>();
    callback_state_ = shared;
    std::shared_ptr<Servo::ServoLoop> loop = loop_;
    // The thread reaches the callback through the loop's Python object,
    // weakly: a loop whose callback refers back to it (a closure over the
    // loop, a controller that owns it) can then still be collected, which
    // stops it with zero force.
    py::weakref owner(py::cast(this, py::return_value_policy::reference));
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / callback_hz_));
    py::cpp_function run([shared, loop, owner, period]() {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += period;
            {
                py::gil_scoped_release release;
                std::unique_lock<std::mutex> lock(shared->mutex);
                if (shared->wake.wait_until(lock, next, [&] { return shared->stop; })) return;
                if (!loop->Running()) return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now > next) next = now;  // a slow callback skips ticks, it does not catch up
            const py::object self = owner();
            if (self.is_none()) return;
            const py::object callback = self.cast<const LoopObject&>().callback_;
            if (callback.is_none()) return;
            try {
                callback(StateDict(loop->GetState()));
            } catch (py::error_already_set& error) {
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    shared->error = std::string("callback failed: ") + error.what();
                }
                // Kept for the ServoLoopError that the with block raises,
                // unless the loop has been started afresh meanwhile.
                auto& owner_loop = self.cast<LoopObject&>();
                if (owner_loop.callback_state_ == shared) owner_loop.callback_exception_ = error.value();
                error.discard_as_unraisable("ServoLoop callback");
                py::gil_scoped_release release;
                loop->Stop();
                return;
            }
        }
    });
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = run, py::arg("name") = "ServoLoop callback",
                                            py::arg("daemon") = true);
    thread.attr("start")();
    callback_thread_ = thread;
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
