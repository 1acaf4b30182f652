// The Python class ServoLoop: its registration (methods, properties and
// their docstrings), ServoLoopError and the exit hook that stops every
// running loop. The object behind it is LoopObject (LoopObject.h), its
// callback thread is in LoopCallbackThread.cpp, the Array of its recording
// in RecordingArray.cpp.
#include <pybind11/functional.h>

#include <memory>
#include <optional>
#include <string>

#include "Collectable.h"
#include "LoopObject.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

constexpr const char* kLoopDoc = R"(Drives one Morvex3 at a fixed rate from a native thread.

Each cycle sends the sum of the added effects and set_force() as one
end_effector_force request and reads the arm's position and velocity. Forces
are limited to max_force (newtons, norm); a cycle whose force is not finite
sends zero. With a watchdog (seconds), forces fade to zero when feed() has not
been called for that long. Stopping, leaving a with block, collecting the
loop and interpreter exit all send zero force, and so does a signal that ends
or stops the process (SIGTERM, SIGHUP, Ctrl-Z, ...) where the program has no
handler of its own. A reply later than reply_timeout (seconds) is a hiccup:
the loop sends zero force at once, waits on, takes the newest reply and fades
the force back in (stats()["late_replies"]). A device silent for
give_up_after seconds (by default 1, or reply_timeout when longer) stops the
loop with an error. While the loop runs, the arm's own
methods raise RuntimeError. A callback still running when the loop stops
is waited for at most 0.5 s, after the zero force, and is not called again.
A with block whose loop stopped on its own (a device failure, a callback that
raised) ends by raising ServoLoopError, unless it is raising already.)";

constexpr const char* kLoopErrorDoc =
    "A ServoLoop stopped on its own (a device failure, a callback that raised) during its with "
    "block. The message is the loop's error; a callback's exception is its __cause__.";

}  // namespace

// An effect keeps a list of the loops it was added to, and a change to it republishes the effects
// of each of them.
void EffectObject::Changed() {
    for (LoopObject* loop : loops) loop->PublishEffects();
}

// The type is checked before the cast, so a wrong argument raises a TypeError that names the
// parameter instead of failing in the cast.
std::shared_ptr<Servo::ServoLoop> NativeLoop(py::handle loop, const char* name) {
    if (!py::isinstance<LoopObject>(loop)) {
        throw py::type_error(std::string(name) + " must be a TrevuHardwareAPI.ServoLoop");
    }
    return loop.cast<const LoopObject&>().Native();
}

bool DrivenByServoLoop(const IO::SerialStream* stream) { return Servo::ServoLoop::Owns(stream); }

void RegisterServoLoop(py::module_& module) {
    const std::string add_doc =
        "Add an effect (at most " + std::to_string(Servo::kMaxEffects) + ") and return it.";

    py::class_<LoopObject> loop(module, "ServoLoop", kLoopDoc,
                                py::custom_type_setup(Collectable<LoopObject>));

    // Array is registered at module load, before any method, so the columns that recording()
    // returns convert to ServoLoop.Array.
    RegisterRecordingArray(loop);

    loop.def(py::init([](Devices::Morvex3& arm, double rate_hz, double max_force,
                         std::optional<double> watchdog, double record_seconds, py::object callback,
                         double callback_hz, bool realtime, bool hold_cpu_latency, double reply_timeout,
                         std::optional<std::shared_ptr<Servo::RemoteLink>> remote, py::object handle,
                         std::optional<double> give_up_after, py::object record) {
                 // The loop is held in a unique_ptr until SetRecordPath succeeds. If that call
                 // throws, the loop is destroyed instead of leaking, and release() then hands
                 // ownership to pybind11.
                 auto loop =
                     std::make_unique<LoopObject>(arm, rate_hz, max_force, watchdog, record_seconds,
                                                  std::move(callback), callback_hz, realtime,
                                                  hold_cpu_latency, reply_timeout, remote.value_or(nullptr),
                                                  std::move(handle), give_up_after);
                 loop->SetRecordPath(record);
                 return loop.release();
             }),
             py::arg("arm"), py::arg("rate_hz") = 1000.0, py::arg("max_force") = Servo::kDefaultMaxForce,
             py::arg("watchdog") = py::none(), py::arg("record_seconds") = 10.0,
             py::arg("callback") = py::none(), py::arg("callback_hz") = 100.0, py::arg("realtime") = true,
             py::arg("hold_cpu_latency") = true, py::arg("reply_timeout") = Servo::kDefaultReplyTimeout,
             py::arg("remote") = py::none(), py::arg("handle") = py::none(),
             py::arg("give_up_after") = py::none(), py::arg("record") = py::none(), py::keep_alive<1, 2>())
        .def("start", &LoopObject::Start,
             "Start the loop thread. RuntimeError if it runs, or another loop drives the arm.")
        .def("stop", &LoopObject::Stop, "Send zero force and stop the loop; harmless when stopped.")
        .def_property_readonly("running", &LoopObject::Running, "True while the loop thread runs.")
        .def_property_readonly("error", &LoopObject::Error,
                               "None, or why the loop stopped on its own (device failure, callback).")
        .def("__enter__",
             [](py::object self) {
                 // Start() runs before self is returned, so a loop that cannot start raises before
                 // the with block's body runs.
                 self.cast<LoopObject&>().Start();
                 return self;
             })
        .def("__exit__",
             [](LoopObject& self, py::object type, py::object, py::object) {
                 // The loop is always stopped first, which sends zero force. Its own stop error is
                 // raised only when the block is not already raising.
                 self.Stop();
                 if (type.is_none()) self.RaiseIfStoppedOnItsOwn();
                 // Returning false never suppresses the block's exception.
                 return false;
             })
        .def("set_force", &LoopObject::SetForce, "Set the force added to the effects every cycle.",
             py::arg("force"))
        .def("add", &LoopObject::Add, add_doc.c_str(), py::arg("effect"))
        .def("remove", &LoopObject::Remove, "Remove an added effect.", py::arg("effect"))
        .def_property_readonly("effects", &LoopObject::Effects, "The added effects, in order.")
        .def("feed", &LoopObject::Feed, "Tell the watchdog that the program is alive.")
        .def_property("max_force", &LoopObject::MaxForce, &LoopObject::SetMaxForce,
                      "The largest force norm sent (N); larger forces are scaled down.")
        .def_property("watchdog", &LoopObject::Watchdog, &LoopObject::SetWatchdog,
                      "Seconds without feed() before forces fade to zero; None: no watchdog.")
        .def_property_readonly("rate_hz", &LoopObject::RateHz, "The set rate (Hz).")
        .def_property_readonly("remote", &LoopObject::Remote,
                               "The RemoteLink the loop publishes its arm's state to every cycle, or None.")
        .def_property_readonly("reply_timeout", &LoopObject::ReplyTimeout,
                               "Seconds a cycle waits for its reply before the loop stops with an error, "
                               "or, with a longer give_up_after, before it sends zero force and waits on.")
        .def_property_readonly("give_up_after", &LoopObject::GiveUpAfter,
                               "Seconds of silence after which the loop stops with an error; a reply "
                               "later than reply_timeout but within them is ridden through.")
        .def("state", &LoopObject::State,
             "The latest cycle: time (s since start), cycle, position, velocity, force (the "
             "force computed from that position); with a HandleReader also quaternion (w, x, y, z) "
             "and buttons (those the effects' clutches saw; None from a status message); with an "
             "effects.Mesh acting also proxy (the first mesh's proxy, m).")
        .def("stats", &LoopObject::Stats,
             "cycles, rate_hz (achieved), overruns, latency_p50_us, latency_p99_us, "
             "latency_max_us, nonfinite, realtime, cpu_latency_held, resyncs (cycles that dropped "
             "bytes nobody had asked for), late_replies (replies later than reply_timeout ridden "
             "through), longest_wait (s, the longest of their waits; 0.0 without), started (when the cycles "
             "began, s on the clock of "
             "time.monotonic(), None before; state()'s and recording()'s times count from it); a loop with a "
             "remote link adds remote_samples (applied), "
             "remote_rejected (no newer than one applied), remote_age (s since the latest "
             "arrived, None before), remote_gain (the fade, 0..1), passivity_energy (J, the "
             "observer's), passivity_dissipated (J), passivity_input (J).")
        .def("reset_stats", &LoopObject::ResetStats,
             "Start stats() afresh from the next cycle (cycles, rate_hz, overruns, latencies, "
             "nonfinite); the loop runs on.")
        .def("recorder_stats", &LoopObject::RecorderStats,
             "With record=path: the latest run's recording, as Recorder.stats() gives it (running, cycles, "
             "messages, dropped, chunks, bytes, error); None before the first start or without record.")
        .def("recording", &LoopObject::Recording,
             "The cycles of the last `seconds` (all held when None): a dict of arrays time (n), "
             "position, velocity and force (n x 3); with a HandleReader also quaternion (n x 4) "
             "and buttons (n). Also proxy (n x 3): the first effects.Mesh's proxy (m), NaN in cycles "
             "where no Mesh acted.",
             py::arg("seconds") = py::none())
        .def("__repr__", &LoopObject::Repr);

    // The atexit hook stops every running loop when the interpreter exits, which the class
    // docstring promises as a zero force.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { LoopObject::StopAll(); }));

    // ServoLoopError is created at run time as a subclass of RuntimeError and kept in
    // ServoLoopErrorType(), so the loop can raise it when a with block ends.
    ServoLoopErrorType() = PyErr_NewExceptionWithDoc("TrevuHardwareAPI.ServoLoopError", kLoopErrorDoc,
                                                     PyExc_RuntimeError, nullptr);
    // A null type means Python has already set the error, which error_already_set rethrows.
    if (ServoLoopErrorType() == nullptr) throw py::error_already_set();
    module.attr("ServoLoopError") = py::handle(ServoLoopErrorType());
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
