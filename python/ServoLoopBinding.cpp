// The Python class ServoLoop: argument checks, lock release and conversions
// around Servo::ServoLoop, its Python-side callback thread, its hooks for the
// collector, the Array buffer type of its recording, ServoLoopError and the
// exit hook that stops every running loop.
//
// Everything here runs on Python threads with the interpreter lock held,
// except where it is released around a wait. The loop's own thread never
// enters this file.
#include <pybind11/functional.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Bindings.h"
#include "Conversions.h"
#include "EffectsBinding.h"
#include "RemoteBinding.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Servo::Vector3;

// The callback's slowest rate: its period, 1000 s, then stays far inside the
// range of the clock's durations (a rate of 1e-12 Hz overflowed it).
constexpr double kLowestCallbackRate = 0.001;

// How long stop(), leaving a with block, collection and interpreter exit wait
// for a callback that is still running, after the zero force has gone out. A
// callback that blocks (a sleep, a lock that the stopping thread holds) is
// then left to return on its own; its thread ends when it does.
constexpr double kCallbackStopWaitSeconds = 0.5;

// --- The loop --------------------------------------------------------------

// What the callback thread shares with the loop object.
struct CallbackState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::string error;  // why the callback stopped the loop; under mutex
};

// A column of the recording, viewed by numpy without a copy.
struct Column {
    std::vector<double> doubles;
    std::vector<float> floats;
    std::size_t rows = 0;
    std::size_t width = 1;            // 1: one value per cycle (a 1-D array), 3 or 4: a vector of floats
    std::vector<std::uint8_t> bytes;  // with width 1 and is_bytes: one byte per cycle (the buttons)
    bool is_bytes = false;
};

// One row of a column as Python values: a float, an int (a byte column) or a
// tuple of floats (a vector).
py::object ColumnRow(const Column& column, std::size_t row) {
    if (column.is_bytes) return py::int_(column.bytes[row]);
    if (column.width == 1) return py::float_(column.doubles[row]);
    py::tuple values(column.width);
    for (std::size_t i = 0; i < column.width; ++i) {
        values[i] = py::float_(static_cast<double>(column.floats[row * column.width + i]));
    }
    return std::move(values);
}

// TrevuHardwareAPI.ServoLoopError, made once with the module and kept for
// the life of the process.
PyObject*& ServoLoopErrorType() {
    static PyObject* type = nullptr;
    return type;
}

std::set<LoopObject*>& RunningLoops() {
    static std::set<LoopObject*> loops;  // under the interpreter lock
    return loops;
}

py::dict StateDict(const Servo::CycleState& state) {
    py::dict result;
    result["time"] = state.time;
    result["cycle"] = state.cycle;
    result["position"] = ToList(state.position);
    result["velocity"] = ToList(state.velocity);
    result["force"] = ToList(state.force);
    if (state.has_handle) {
        result["quaternion"] = ToList(state.quaternion);
        result["buttons"] = state.has_buttons ? py::object(py::int_(state.buttons)) : py::object(py::none());
    }
    if (state.has_proxy) result["proxy"] = ToList(state.proxy);
    return result;
}

}  // namespace

class LoopObject {
public:
    LoopObject(Devices::Morvex3& arm, double rate_hz, double max_force, std::optional<double> watchdog,
               double record_seconds, py::object callback, double callback_hz, bool realtime,
               bool hold_cpu_latency, double reply_timeout, std::shared_ptr<Servo::RemoteLink> remote,
               py::object handle, std::optional<double> give_up_after)
        : callback_(std::move(callback)), handle_(std::move(handle)) {
        Servo::ServoLoop::Config config;
        config.rate_hz = rate_hz;
        config.record_seconds = record_seconds;
        config.realtime = realtime;
        config.hold_cpu_latency = hold_cpu_latency;
        config.reply_timeout = reply_timeout;
        config.give_up_after = give_up_after;
        // The native loop checks rate_hz, record_seconds, reply_timeout and give_up_after
        // (std::invalid_argument, a ValueError here) and writes nothing until
        // started; it comes first, so that a callback_hz above an invalid
        // rate_hz is reported as the rate's error.
        loop_ = std::make_shared<Servo::ServoLoop>(arm, config);
        if (remote) loop_->SetRemote(std::move(remote));
        Positive(max_force, "max_force");
        if (watchdog) Positive(*watchdog, "watchdog");
        if (!callback_.is_none()) {
            if (!PyCallable_Check(callback_.ptr())) throw py::type_error("callback must be callable");
            if (!std::isfinite(callback_hz) || callback_hz <= 0.0 || callback_hz > rate_hz) {
                throw py::value_error("callback_hz must be positive and at most rate_hz");
            }
            if (callback_hz < kLowestCallbackRate)
                throw py::value_error("callback_hz must be at least 0.001");
        }
        callback_hz_ = callback_hz;
        loop_->Update([&](Servo::Parameters& parameters) {
            parameters.max_force = max_force;
            parameters.watchdog = watchdog.value_or(0.0);
        });
        // Last: nothing after it may fail, or the reader would stay taken.
        if (!handle_.is_none()) {
            loop_->SetHandleReader(&AttachHandleReader(handle_));
            attached_ = true;
        }
    }

    ~LoopObject() {
        try {
            Stop();
        } catch (...) {
            // Collected at any time: nothing to raise into.
        }
        for (auto& effect : effects_) Detach(effect.cast<EffectObject&>());
        RunningLoops().erase(this);
        if (attached_) DetachHandleReader(handle_);
    }

    void Start() {
        if (record_path_ && !loop_->Running()) {
            // Each run to its own file: made afresh (replacing the last), finished by stop().
            recorder_.reset();
            recorder_ = MakeRecorder(*loop_, *record_path_, std::nullopt);
            py::gil_scoped_release release;
            recorder_->Start();
        }
        try {
            py::gil_scoped_release release;
            loop_->Start();
        } catch (...) {
            if (recorder_) {
                py::gil_scoped_release release;
                recorder_->Stop();
            }
            throw;
        }
        RunningLoops().insert(this);
        callback_state_.reset();
        callback_exception_ = py::none();
        stopped_by_program_ = false;
        if (!callback_.is_none()) StartCallbackThread();
    }

    // Zero force first, then the callback thread.
    void Stop() {
        // A loop still running until now is stopped by the program, not by a
        // failure of its own (its closing exchange may fail all the same).
        if (loop_->Running() && !CallbackFailed()) stopped_by_program_ = true;
        {
            py::gil_scoped_release release;
            loop_->Stop();
            if (recorder_) recorder_->Stop();  // after the last cycle: the file is whole
        }
        retired_.clear();
        RunningLoops().erase(this);
        if (callback_state_) {
            {
                std::lock_guard<std::mutex> lock(callback_state_->mutex);
                callback_state_->stop = true;
            }
            callback_state_->wake.notify_all();
        }
        if (callback_thread_ && !callback_thread_.is_none()) {
            py::object current = py::module_::import("threading").attr("current_thread")();
            if (!current.is(callback_thread_)) callback_thread_.attr("join")(kCallbackStopWaitSeconds);
            callback_thread_ = py::none();
        }
    }

    bool Running() const { return loop_->Running(); }

    // For the end of a with block that is not raising already: a loop that
    // stopped on its own (a device failure, a callback that raised) raises
    // ServoLoopError with its error text, from the callback's exception.
    void RaiseIfStoppedOnItsOwn() const {
        if (stopped_by_program_) return;
        const py::object error = Error();
        if (error.is_none()) return;
        const py::object exception = py::reinterpret_borrow<py::object>(ServoLoopErrorType())(error);
        if (!callback_exception_.is_none()) exception.attr("__cause__") = callback_exception_;
        PyErr_SetObject(ServoLoopErrorType(), exception.ptr());
        throw py::error_already_set();
    }

    py::object Error() const {
        if (callback_state_) {
            std::lock_guard<std::mutex> lock(callback_state_->mutex);
            if (!callback_state_->error.empty()) return py::str(callback_state_->error);
        }
        const std::string error = loop_->Error();
        if (error.empty()) return py::none();
        return py::str(error);
    }

    void SetForce(const std::vector<double>& force) {
        const Vector3 checked = FiniteVector(force, "force");
        loop_->Update([&](Servo::Parameters& parameters) { parameters.force = checked; });
    }

    py::object Add(py::object effect) {
        if (!py::isinstance<EffectObject>(effect)) {
            throw py::type_error("add() takes an effect of TrevuHardwareAPI.effects");
        }
        auto& native = effect.cast<EffectObject&>();
        if (std::find(native.loops.begin(), native.loops.end(), this) != native.loops.end()) {
            throw py::value_error("this effect is already added to this loop");
        }
        CheckRemoteCoupling(native);
        const auto* coupling = std::get_if<Servo::Coupling>(&native.effect);
        if (coupling != nullptr && coupling->source == &loop_->CycleSnapshot()) {
            throw py::value_error(
                "this loop is the coupling's source: a loop cannot be coupled to its own arm (give the "
                "coupling to the other loop)");
        }
        if (effects_.size() >= Servo::kMaxEffects) {
            throw py::value_error("a loop holds at most " + std::to_string(Servo::kMaxEffects) + " effects");
        }
        effects_.push_back(effect);
        native.loops.push_back(this);
        PublishEffects();
        return effect;
    }

    void Remove(py::object effect) {
        if (!py::isinstance<EffectObject>(effect)) {
            throw py::type_error("remove() takes an effect of TrevuHardwareAPI.effects");
        }
        auto found = std::find_if(effects_.begin(), effects_.end(),
                                  [&](const py::object& added) { return added.is(effect); });
        if (found == effects_.end()) throw py::value_error("this effect is not added to this loop");
        Detach(effect.cast<EffectObject&>());
        effects_.erase(found);
        PublishEffects();
        // The loop's thread may be amid a cycle with the set that still held
        // it: what the effect keeps alive (a compiled law's library, a coupled
        // loop) stays until the loop stops.
        if (loop_->Running()) retired_.push_back(effect);
    }

    // A RemoteCoupling needs the loop's link, and counts once per loop.
    void CheckRemoteCoupling(const EffectObject& effect) const {
        if (!std::holds_alternative<Servo::RemoteCoupling>(effect.effect)) return;
        if (!loop_->Remote()) {
            throw py::value_error("a RemoteCoupling needs a loop made with remote=RemoteLink(...)");
        }
        for (const auto& added : effects_) {
            if (std::holds_alternative<Servo::RemoteCoupling>(added.cast<const EffectObject&>().effect)) {
                throw py::value_error("a loop holds at most one RemoteCoupling");
            }
        }
    }

    py::object Remote() const {
        if (!loop_->Remote()) return py::none();
        return py::cast(loop_->Remote());
    }

    py::list Effects() const {
        py::list list;
        for (const auto& effect : effects_) list.append(effect);
        return list;
    }

    void PublishEffects() {
        loop_->Update([&](Servo::Parameters& parameters) {
            parameters.effect_count = effects_.size();
            for (std::size_t i = 0; i < effects_.size(); ++i) {
                const auto& effect = effects_[i].cast<const EffectObject&>();
                parameters.effects[i] = effect.effect;
                parameters.clutch[i] = static_cast<std::int8_t>(effect.button);
            }
        });
    }

    void Feed() { loop_->Feed(); }
    void ResetStats() { loop_->ResetStats(); }

    double MaxForce() const { return loop_->GetParameters().max_force; }
    void SetMaxForce(double value) {
        const double checked = Positive(value, "max_force");
        loop_->Update([&](Servo::Parameters& parameters) { parameters.max_force = checked; });
    }

    std::optional<double> Watchdog() const {
        const double seconds = loop_->GetParameters().watchdog;
        if (seconds > 0.0) return seconds;
        return std::nullopt;
    }
    void SetWatchdog(std::optional<double> seconds) {
        if (seconds) Positive(*seconds, "watchdog");
        loop_->Update([&](Servo::Parameters& parameters) { parameters.watchdog = seconds.value_or(0.0); });
    }

    void SetRecordPath(py::object path) {
        if (!path.is_none()) record_path_ = py::str(py::module_::import("os").attr("fspath")(path));
    }
    py::object RecorderStats() const {
        return recorder_ ? py::object(RecorderStatsDict(*recorder_)) : py::object(py::none());
    }

    double RateHz() const { return loop_->config().rate_hz; }
    const std::shared_ptr<Servo::ServoLoop>& Native() const { return loop_; }
    double ReplyTimeout() const { return loop_->config().reply_timeout; }
    double GiveUpAfter() const { return loop_->give_up_after(); }

    // <ServoLoop '/dev/ttyACM0' 1000 Hz running, 2 effects>; "failed: ..."
    // with the loop's error once it stopped on its own.
    std::string Repr() const {
        const IO::SerialStream* stream = loop_->arm().stream;
        const char* port = stream != nullptr ? stream->Port() : nullptr;
        const std::string error = loop_->Error();
        const std::size_t effects = loop_->GetParameters().effect_count;
        std::string text = "<ServoLoop " + (port != nullptr ? py::repr(py::str(port)).cast<std::string>()
                                                            : std::string("(no port)"));
        text += " " + py::repr(py::float_(RateHz())).cast<std::string>() + " Hz ";
        text += Running() ? "running" : error.empty() ? "stopped" : "failed: " + error;
        text += ", " + std::to_string(effects) + (effects == 1 ? " effect>" : " effects>");
        return text;
    }

    py::dict State() const { return StateDict(loop_->GetState()); }

    py::dict Stats() const {
        const Servo::Stats stats = loop_->GetStats();
        py::dict result;
        result["cycles"] = stats.cycles;
        result["rate_hz"] = stats.rate_hz;
        result["overruns"] = stats.overruns;
        result["latency_p50_us"] = stats.latency_p50_us;
        result["latency_p99_us"] = stats.latency_p99_us;
        result["latency_max_us"] = stats.latency_max_us;
        result["nonfinite"] = stats.nonfinite;
        result["resyncs"] = stats.resyncs;
        result["late_replies"] = stats.late_replies;
        result["longest_wait"] = stats.longest_wait;
        result["realtime"] = stats.realtime;
        result["cpu_latency_held"] = stats.cpu_latency_held;
        result["started"] = stats.started > 0.0 ? py::object(py::float_(stats.started)) : py::none();
        if (stats.remote) {
            // Only a loop with a link has these: the others' keys stay as they were.
            const Servo::RemoteStats& remote = stats.remote_stats;
            result["remote_samples"] = remote.samples;
            result["remote_rejected"] = remote.rejected;
            result["remote_age"] = remote.age >= 0.0 ? py::object(py::float_(remote.age)) : py::none();
            result["remote_gain"] = remote.gain;
            result["passivity_energy"] = remote.passivity_energy;
            result["passivity_dissipated"] = remote.passivity_dissipated;
            result["passivity_input"] = remote.passivity_input;
        }
        return result;
    }

    py::dict Recording(std::optional<double> seconds) const {
        if (seconds) NonNegative(*seconds, "seconds");
        Servo::Recording recording;
        {
            py::gil_scoped_release release;
            recording = loop_->GetRecording(seconds.value_or(-1.0));
        }
        const std::size_t rows = recording.time.size();
        py::dict result;
        result["time"] = Column{std::move(recording.time), {}, rows, 1, {}, false};
        result["position"] = Column{{}, std::move(recording.position), rows, 3, {}, false};
        result["velocity"] = Column{{}, std::move(recording.velocity), rows, 3, {}, false};
        result["force"] = Column{{}, std::move(recording.force), rows, 3, {}, false};
        if (!handle_.is_none()) {
            result["quaternion"] = Column{{}, std::move(recording.quaternion), rows, 4, {}, false};
            result["buttons"] = Column{{}, {}, rows, 1, std::move(recording.buttons), true};
        }
        result["proxy"] = Column{{}, std::move(recording.proxy), rows, 3, {}, false};
        return result;
    }

    static void StopAll() {
        const std::set<LoopObject*> running = RunningLoops();
        for (LoopObject* loop : running) {
            try {
                loop->Stop();
            } catch (py::error_already_set&) {
                // At exit: stop the others all the same.
            }
        }
    }

private:
    bool CallbackFailed() const {
        if (!callback_state_) return false;
        std::lock_guard<std::mutex> lock(callback_state_->mutex);
        return !callback_state_->error.empty();
    }

    void Detach(EffectObject& effect) {
        effect.loops.erase(std::remove(effect.loops.begin(), effect.loops.end(), this), effect.loops.end());
    }

    // The Python thread that calls the callback at callback_hz (below).
    void StartCallbackThread();

public:
    int Traverse(visitproc visit, void* arg) {
        Py_VISIT(callback_.ptr());
        Py_VISIT(callback_thread_.ptr());
        Py_VISIT(callback_exception_.ptr());
        Py_VISIT(handle_.ptr());
        for (const py::object& effect : effects_) Py_VISIT(effect.ptr());
        for (const py::object& effect : retired_) Py_VISIT(effect.ptr());
        return 0;
    }
    // Breaks a cycle through the callback; the effects stay until the
    // destructor detaches them.
    void Clear() {
        callback_ = py::none();
        callback_thread_ = py::none();
        callback_exception_ = py::none();
    }

private:
    std::shared_ptr<Servo::ServoLoop> loop_;
    // record=: the file each run goes to, and the recorder of the latest run.
    std::optional<std::string> record_path_;
    std::unique_ptr<Servo::Recorder> recorder_;
    std::vector<py::object> effects_;
    std::vector<py::object> retired_;  // removed while running; kept until the loop stops
    py::object callback_;
    py::object handle_;      // the HandleReader, or None
    bool attached_ = false;  // this loop holds handle_ (AttachHandleReader)
    double callback_hz_ = 100.0;
    std::shared_ptr<CallbackState> callback_state_;
    py::object callback_thread_ = py::none();
    // The exception of a callback that stopped the loop; its traceback may
    // lead back to the loop, so the collector sees it (Traverse).
    py::object callback_exception_ = py::none();
    bool stopped_by_program_ = false;  // since the last start
};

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

namespace {

// --- Hooks for the collector ----------------------------------------------

// The native loop of a ServoLoop object, or nullptr before __init__ made it.
LoopObject* ConstructedLoop(PyObject* self) {
    py::detail::value_and_holder holder =
        reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(nullptr, false);
    if (!holder || !holder.holder_constructed()) return nullptr;
    return holder.value_ptr<LoopObject>();
}

// The loop holds Python objects (its callback, the callback's thread, its
// effects): the collector must see them, or a loop caught in a cycle with its
// callback would never be collected, and never let go of the arm.
void CollectableLoops(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        LoopObject* loop = ConstructedLoop(self);
        if (loop != nullptr) return loop->Traverse(visit, arg);
        return 0;
    };
    type->tp_clear = [](PyObject* self) {
        LoopObject* loop = ConstructedLoop(self);
        if (loop != nullptr) loop->Clear();
        return 0;
    };
}

// --- Registration ----------------------------------------------------------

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

void EffectObject::Changed() {
    for (LoopObject* loop : loops) loop->PublishEffects();
}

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

    py::class_<LoopObject> loop(module, "ServoLoop", kLoopDoc, py::custom_type_setup(CollectableLoops));

    py::class_<Column>(loop, "Array", py::buffer_protocol(),
                       "Recorded values: numpy.asarray() views them without a copy.")
        .def_buffer([](Column& column) -> py::buffer_info {
            const bool vector = column.width > 1;
            std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(column.rows)};
            if (vector) shape.push_back(static_cast<py::ssize_t>(column.width));
            if (vector) {
                return py::buffer_info(column.floats.data(), static_cast<py::ssize_t>(sizeof(float)),
                                       py::format_descriptor<float>::format(), 2, shape,
                                       {static_cast<py::ssize_t>(column.width * sizeof(float)),
                                        static_cast<py::ssize_t>(sizeof(float))});
            }
            if (column.is_bytes) {
                return py::buffer_info(column.bytes.data(), 1, py::format_descriptor<std::uint8_t>::format(),
                                       1, shape, {py::ssize_t{1}});
            }
            return py::buffer_info(column.doubles.data(), static_cast<py::ssize_t>(sizeof(double)),
                                   py::format_descriptor<double>::format(), 1, shape,
                                   {static_cast<py::ssize_t>(sizeof(double))});
        })
        .def("__len__", [](const Column& column) { return column.rows; })
        .def(
            "__getitem__",
            [](const Column& column, py::object index) -> py::object {
                if (py::isinstance<py::slice>(index)) {
                    std::size_t start = 0, stop = 0, step = 0, length = 0;
                    if (!index.cast<py::slice>().compute(column.rows, &start, &stop, &step, &length)) {
                        throw py::error_already_set();
                    }
                    py::list rows;
                    for (std::size_t i = 0; i < length; ++i) rows.append(ColumnRow(column, start + i * step));
                    return std::move(rows);
                }
                if (py::isinstance<py::bool_>(index) || !py::isinstance<py::int_>(index)) {
                    throw py::type_error("Array indices must be integers or slices");
                }
                const long long given = index.cast<long long>();
                const long long rows = static_cast<long long>(column.rows);
                const long long at = given < 0 ? given + rows : given;
                if (at < 0 || at >= rows) throw py::index_error("Array index out of range");
                return ColumnRow(column, static_cast<std::size_t>(at));
            },
            py::arg("index"),
            "Row `index` (negative from the end): a float (time), an int (buttons) or a tuple "
            "(a vector); a slice gives a list of rows.")
        .def(
            "__iter__",
            [](const Column& column) {
                py::list rows;
                for (std::size_t i = 0; i < column.rows; ++i) rows.append(ColumnRow(column, i));
                return py::iter(rows);
            },
            "The rows in order, as indexing gives them.")
        .def(py::pickle(
            [](const Column& column) {
                // (rows, width, is_bytes, the values' bytes): the values as
                // the machine holds them, for the same machine kind to load.
                const char* data = column.is_bytes    ? reinterpret_cast<const char*>(column.bytes.data())
                                   : column.width > 1 ? reinterpret_cast<const char*>(column.floats.data())
                                                      : reinterpret_cast<const char*>(column.doubles.data());
                const std::size_t size = column.is_bytes    ? column.bytes.size()
                                         : column.width > 1 ? column.floats.size() * sizeof(float)
                                                            : column.doubles.size() * sizeof(double);
                return py::make_tuple(column.rows, column.width, column.is_bytes, py::bytes(data, size));
            },
            [](const py::tuple& state) {
                if (state.size() != 4) throw py::value_error("not the state of an Array");
                Column column;
                column.rows = state[0].cast<std::size_t>();
                column.width = state[1].cast<std::size_t>();
                column.is_bytes = state[2].cast<bool>();
                const std::string data = state[3].cast<std::string>();
                const bool valid_width = column.width == 1 || (!column.is_bytes && column.width <= 4);
                const std::size_t item = column.is_bytes    ? 1
                                         : column.width > 1 ? sizeof(float)
                                                            : sizeof(double);
                if (!valid_width || column.rows > data.size() ||
                    data.size() != column.rows * column.width * item) {
                    throw py::value_error("not the state of an Array");
                }
                if (column.is_bytes) {
                    column.bytes.assign(data.begin(), data.end());
                } else if (column.width > 1) {
                    column.floats.resize(column.rows * column.width);
                    std::memcpy(column.floats.data(), data.data(), data.size());
                } else {
                    column.doubles.resize(column.rows);
                    std::memcpy(column.doubles.data(), data.data(), data.size());
                }
                return column;
            }));

    loop.def(py::init([](Devices::Morvex3& arm, double rate_hz, double max_force,
                         std::optional<double> watchdog, double record_seconds, py::object callback,
                         double callback_hz, bool realtime, bool hold_cpu_latency, double reply_timeout,
                         std::optional<std::shared_ptr<Servo::RemoteLink>> remote, py::object handle,
                         std::optional<double> give_up_after, py::object record) {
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
                 self.cast<LoopObject&>().Start();
                 return self;
             })
        .def("__exit__",
             [](LoopObject& self, py::object type, py::object, py::object) {
                 self.Stop();
                 if (type.is_none()) self.RaiseIfStoppedOnItsOwn();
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

    py::module_::import("atexit").attr("register")(py::cpp_function([] { LoopObject::StopAll(); }));

    ServoLoopErrorType() = PyErr_NewExceptionWithDoc("TrevuHardwareAPI.ServoLoopError", kLoopErrorDoc,
                                                     PyExc_RuntimeError, nullptr);
    if (ServoLoopErrorType() == nullptr) throw py::error_already_set();
    module.attr("ServoLoopError") = py::handle(ServoLoopErrorType());
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
