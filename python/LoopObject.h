// LoopObject, the native side of the Python class ServoLoop: the native loop,
// its effects, its callback and the recorder of record=, with the argument
// checks and the releases of the interpreter lock around the native calls.
// ServoLoopBinding.cpp registers it; LoopCallbackThread.cpp runs its
// callback.
//
// Everything here runs on Python threads with the interpreter lock held,
// except where it is released around a wait. The loop's own thread never
// enters this file.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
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
#include "RecordingArray.h"
#include "RemoteBinding.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

using Servo::Vector3;

// The callback's slowest rate: its period, 1000 s, then stays far inside the
// range of the clock's durations (a rate of 1e-12 Hz overflowed it).
constexpr double kLowestCallbackRate = 0.001;

// How long stop(), leaving a with block, collection and interpreter exit wait
// for a callback that is still running, after the zero force has gone out. A
// callback that blocks (a sleep, a lock that the stopping thread holds) is
// then left to return on its own; its thread ends when it does.
constexpr double kCallbackStopWaitSeconds = 0.5;

// What the callback thread shares with the loop object.
struct CallbackState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::string error;  // why the callback stopped the loop; under mutex
};

// TrevuHardwareAPI.ServoLoopError, made once with the module and kept for
// the life of the process.
inline PyObject*& ServoLoopErrorType() {
    static PyObject* type = nullptr;
    return type;
}

inline std::set<LoopObject*>& RunningLoops() {
    static std::set<LoopObject*> loops;  // under the interpreter lock
    return loops;
}

inline py::dict StateDict(const Servo::CycleState& state) {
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

    // The Python thread that calls the callback at callback_hz
    // (LoopCallbackThread.cpp).
    void StartCallbackThread();

public:
    // The loop holds Python objects (its callback, the callback's thread, its
    // effects): the collector must see them (Collectable.h), or a loop caught
    // in a cycle with its callback would never be collected, and never let go
    // of the arm.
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

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
