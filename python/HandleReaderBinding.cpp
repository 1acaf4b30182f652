// The Python class HandleReader: argument checks, lock release and
// conversions around Servo::HandleReader, its button events (ButtonEvent),
// the Python thread that calls on_button, and its hooks for the collector.
//
// Everything here runs on Python threads. The reader's own thread never
// enters this file.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Bindings.h"
#include "Collectable.h"
#include "Trevu/HardwareAPI/Servo/HandleReader.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Servo::HandleForm;

// How often the on_button thread looks whether it should end, while no
// button changes.
constexpr int kEventPollMs = 50;
// How long stop() waits for an on_button call that is still running.
constexpr double kCallbackStopWaitSeconds = 0.5;

// Maps a form to the name the mode property shows. kAuto, and any value outside the three listed,
// falls through to "auto", so mode reads "auto" until the reader has found the handle's form.
const char* FormName(HandleForm form) {
    switch (form) {
        case HandleForm::kMessage:
            return "message";
        case HandleForm::kReport:
            return "report";
        case HandleForm::kAuto:
            break;
    }
    return "auto";
}

// Exact, case-sensitive match: "Message" or " report" raise ValueError quoting the text as given.
// The constructor calls it before building the native reader, so a bad mode fails before any
// thread exists.
HandleForm ParseForm(const std::string& mode) {
    if (mode == "auto") return HandleForm::kAuto;
    if (mode == "message") return HandleForm::kMessage;
    if (mode == "report") return HandleForm::kReport;
    throw py::value_error("mode must be \"auto\", \"message\" or \"report\", not \"" + mode + "\"");
}

}  // namespace

// One button change, as events() and on_button give it.
struct ButtonEventObject {
    // The button's bit number, 0 to 2, matching bit k of state()["buttons"].
    int button;
    bool pressed;
    // Seconds on the steady clock, the same clock as time.monotonic() and State's age.
    double time;
};

// What the Python side shares between events(), the on_button thread and
// the reader object: the queue's consumer side is one thread at a time.
struct ReaderShared {
    // Held through a shared_ptr by both the ReaderObject and the on_button thread's closure, so
    // the native reader and both mutexes outlive the Python object while that thread finishes its
    // round.
    std::shared_ptr<Servo::HandleReader> reader;
    // Held around every PopEvent, by Events() and by the on_button thread, so each queued change
    // goes to exactly one of them.
    std::mutex consumer;  // the queue's consumer side
    // Guards stop and callback_error, which Start/Stop write on the caller's thread and the
    // on_button thread reads and writes.
    std::mutex mutex;     // stop and error
    bool stop = false;
    std::string callback_error;
};

class ReaderObject {
public:
    // source may be a Handle, which is borrowed (source_ keeps it alive), or a SerialStream, on
    // which an owned Handle is built. Checks run in order: type, stream, on_button, mode; range
    // checks on rate and timeouts happen in the native constructor last.
    ReaderObject(py::object source, double rate_hz, const std::string& mode, double reply_timeout,
                 py::object on_button, std::optional<double> give_up_after)
        : source_(source), on_button_(std::move(on_button)) {
        if (py::isinstance<Devices::Handle>(source)) {
            handle_ = &source.cast<Devices::Handle&>();
        } else if (py::isinstance<IO::SerialStream>(source)) {
            own_handle_ = std::make_unique<Devices::Handle>(&source.cast<IO::SerialStream&>());
            handle_ = own_handle_.get();
        } else {
            throw py::type_error("HandleReader takes a Handle or a SerialStream");
        }
        if (handle_->stream == nullptr) throw py::value_error("the handle has no stream");
        if (!on_button_.is_none() && !PyCallable_Check(on_button_.ptr())) {
            throw py::type_error("on_button must be callable or None");
        }
        Servo::HandleReader::Config config;
        config.rate_hz = rate_hz;
        config.form = ParseForm(mode);
        config.reply_timeout = reply_timeout;
        config.give_up_after = give_up_after;
        shared_ = std::make_shared<ReaderShared>();
        shared_->reader =
            std::make_shared<Servo::HandleReader>(*handle_, config);  // ValueError when out of range
    }

    // Stop can raise from Python (the thread join), and a destructor must not throw, so any error
    // here is dropped.
    ~ReaderObject() {
        try {
            Stop();
        } catch (...) {
        }
    }

    Servo::HandleReader& reader() const { return *shared_->reader; }
    // Set by AttachHandleReader and cleared by DetachHandleReader; a second attach while set
    // raises ValueError.
    bool attached = false;  // given to a ServoLoop, whose thread alone takes its loop view

    // If the native Start raises (already running, or the port is driven), nothing below runs and
    // the old state stays as it was.
    void Start() {
        {
            py::gil_scoped_release release;
            reader().Start();
        }
        // The on_button thread of a run that ended on its own: one at a time.
        EndCallbackThread();
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->stop = false;
            shared_->callback_error.clear();
        }
        // Cleared so that a later failure of this run is reported by __exit__.
        stopped_by_program_ = false;
        if (!on_button_.is_none()) StartCallbackThread();
    }

    void Stop() {
        // Set only when the reader is running: stopping a reader that already failed leaves the
        // flag false, so __exit__ still raises its error.
        if (reader().Running()) stopped_by_program_ = true;
        {
            py::gil_scoped_release release;
            reader().Stop();
        }
        EndCallbackThread();
    }

    // Lets the on_button thread deliver what is queued and end; waits for it
    // (at most kCallbackStopWaitSeconds) unless this is that thread.
    void EndCallbackThread() {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->stop = true;
        }
        if (!callback_thread_.is_none()) {
            py::object current = py::module_::import("threading").attr("current_thread")();
            // A thread cannot join itself (Python raises RuntimeError), which happens when
            // on_button calls stop(). The join waits at most 0.5 s.
            if (!current.is(callback_thread_)) callback_thread_.attr("join")(kCallbackStopWaitSeconds);
            // Forgotten even if the join timed out; that thread ends by itself once it sees stop.
            callback_thread_ = py::none();
        }
    }

    bool Running() const { return reader().Running(); }

    // An on_button failure wins over the native reader's own error; an empty string from either
    // means no error, giving None.
    py::object Error() const {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (!shared_->callback_error.empty()) return py::str(shared_->callback_error);
        }
        const std::string error = reader().Error();
        if (error.empty()) return py::none();
        return py::str(error);
    }

    // Used by __exit__: a stop made by the program is no error; otherwise any recorded error
    // becomes RuntimeError.
    void RaiseIfStoppedOnItsOwn() const {
        if (stopped_by_program_) return;
        const py::object error = Error();
        if (!error.is_none())
            throw std::runtime_error("the HandleReader stopped: " + error.cast<std::string>());
    }

    py::object State() const {
        const Servo::HandleReading reading = reader().Latest();
        // Sequence 0 means no reading has arrived yet.
        if (reading.sequence == 0) return py::none();
        // Now in seconds on the steady clock, e.g. 10.004 against a reading time of 10.0 gives an
        // age of 0.004.
        const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count()) /
                           1e9;
        py::dict result;
        result["time"] = reading.time;
        result["quaternion"] = ToList(reading.quaternion);
        // has_buttons is false for the status-message form, which carries no buttons or battery
        // level, so both are None then.
        result["buttons"] =
            reading.has_buttons ? py::object(py::int_(reading.buttons)) : py::object(py::none());
        result["hall_effect_sensor_level"] = reading.hall_effect_sensor_level;
        result["battery_level"] =
            reading.has_buttons ? py::object(py::float_(reading.battery_level)) : py::object(py::none());
        result["error_flag"] = reading.error_flag;
        result["device_id"] = reading.device_id;
        // Clamped at zero so the age never shows negative.
        result["age"] = std::max(0.0, now - reading.time);
        return result;
    }

    // Drains the whole queue, oldest first, under the consumer lock; an empty queue gives an empty
    // list.
    std::vector<ButtonEventObject> Events() {
        std::vector<ButtonEventObject> events;
        std::lock_guard<std::mutex> lock(shared_->consumer);
        Servo::ButtonEvent event;
        while (reader().PopEvent(event)) events.push_back({event.button, event.pressed, event.time});
        return events;
    }

    py::dict Stats() const {
        const Servo::HandleReaderStats stats = reader().GetStats();
        py::dict result;
        result["requests"] = stats.requests;
        result["readings"] = stats.readings;
        result["rejected"] = stats.rejected;
        result["stray"] = stats.stray;
        result["events"] = stats.events;
        result["events_dropped"] = stats.events_dropped;
        result["late_replies"] = stats.late_replies;
        result["rate_hz"] = stats.rate_hz;
        result["realtime"] = stats.realtime;
        return result;
    }

    std::string Mode() const { return FormName(reader().form()); }

    // E.g. "<HandleReader 'port' 500.0 Hz, message, stopped>"; "failed: why" replaces "stopped"
    // only when not running and an error is recorded.
    std::string Repr() const {
        const char* port = handle_->stream != nullptr ? handle_->stream->Port() : nullptr;
        const py::object error = Error();
        std::string text = "<HandleReader " + (port != nullptr ? py::repr(py::str(port)).cast<std::string>()
                                                               : std::string("(no port)"));
        text += " " + py::repr(py::float_(RateHz())).cast<std::string>() + " Hz, " + Mode() + ", ";
        text += Running() ? "running" : error.is_none() ? "stopped" : "failed: " + error.cast<std::string>();
        return text + ">";
    }
    double RateHz() const { return reader().config().rate_hz; }
    double ReplyTimeout() const { return reader().config().reply_timeout; }
    // Taken from the reader, not the config, whose give_up_after may be None; the reader gives the
    // value in force (by default 1, or reply_timeout when longer).
    double GiveUpAfter() const { return reader().give_up_after(); }

    // The reader holds Python objects (its handle or stream, on_button, the
    // callback's thread): the collector must see them (Collectable.h).
    int Traverse(visitproc visit, void* arg) {
        Py_VISIT(source_.ptr());
        Py_VISIT(on_button_.ptr());
        Py_VISIT(callback_thread_.ptr());
        return 0;
    }
    // Breaks cycles such as an on_button closure that refers to the reader. source_ stays, because
    // the native reader still uses the handle.
    void Clear() {
        on_button_ = py::none();
        callback_thread_ = py::none();
    }

private:
    void StartCallbackThread();

    py::object source_;  // keeps the handle or stream alive
    std::unique_ptr<Devices::Handle> own_handle_;
    Devices::Handle* handle_ = nullptr;
    py::object on_button_;
    std::shared_ptr<ReaderShared> shared_;
    py::object callback_thread_ = py::none();
    bool stopped_by_program_ = false;
};

// The thread captures the shared state and only a weak reference to the Python object, so it never
// keeps the reader alive. Each round waits for a signal with the interpreter lock released, then
// delivers every queued change to on_button with the lock held.
void ReaderObject::StartCallbackThread() {
    std::shared_ptr<ReaderShared> shared = shared_;
    py::weakref owner(py::cast(this, py::return_value_policy::reference));
    py::cpp_function run([shared, owner]() {
        Servo::HandleReader& reader = *shared->reader;
        for (;;) {
            bool ending;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                ending = shared->stop;
            }
            // A reader that has ended queues nothing more: one last round.
            ending = ending || !reader.Running();
            if (!ending) {
                py::gil_scoped_release release;
                pollfd ready{reader.EventDescriptor(), POLLIN, 0};
                ::poll(&ready, 1, kEventPollMs);
                std::uint64_t count = 0;
                // Reads the 8-byte signal count so the next poll waits again. A failed read is
                // ignored: the drain below simply finds what is there.
                if (::read(reader.EventDescriptor(), &count, sizeof count) < 0) {
                    // Nothing signalled: the round below finds nothing, or what came meanwhile.
                }
            }
            for (;;) {
                Servo::ButtonEvent event;
                bool popped;
                {
                    // The interpreter lock is released while waiting for the consumer lock, so
                    // other Python threads keep running.
                    py::gil_scoped_release release;
                    std::lock_guard<std::mutex> lock(shared->consumer);
                    popped = reader.PopEvent(event);
                }
                if (!popped) break;
                // Looked up for every event: once the Python object has been collected the thread
                // ends, and after Clear() on_button is None and it ends too.
                const py::object self = owner();
                if (self.is_none()) return;
                const py::object callback = self.cast<const ReaderObject&>().on_button_;
                if (callback.is_none()) return;
                try {
                    callback(ButtonEventObject{event.button, event.pressed, event.time});
                } catch (py::error_already_set& error) {
                    {
                        std::lock_guard<std::mutex> lock(shared->mutex);
                        shared->callback_error = std::string("on_button failed: ") + error.what();
                    }
                    error.discard_as_unraisable("HandleReader on_button");
                    py::gil_scoped_release release;
                    reader.Stop();
                    return;
                }
            }
            if (ending) return;
        }
    });
    // A daemon thread does not hold up interpreter exit if stop() is never called.
    py::object thread =
        py::module_::import("threading")
            .attr("Thread")(py::arg("target") = run, py::arg("name") = "HandleReader on_button",
                            py::arg("daemon") = true);
    thread.attr("start")();
    callback_thread_ = thread;
}

namespace {

constexpr const char* kReaderDoc = R"(Reads one Handle's status from a native thread, whole.

Asks the handle for its status rate_hz times a second (at most 1000; the
link allows about 500 status messages or 550 status reports a second at
115200 baud) and decodes each answer whole: all four quaternion components,
and with the framed status report its buttons and battery level. mode says
which answer the handle sends: "message" (the status message that Receive
reads), "report" (the framed status report that GetStrovaneStatus reads) or
"auto" (found out from the first answers); an answer that does not fit is
rejected and counted, not decoded. An answer later than reply_timeout
(seconds) is waited for and taken (stats()["late_replies"]; the reading's
age grows meanwhile). Without a good answer for give_up_after seconds (by
default 1, or reply_timeout when longer), or when the handle goes away, the
reader stops with an error. While
it runs, the handle's own methods raise RuntimeError. on_button(event) is
called, on a Python thread of the reader's, for every button change. Times
are time.monotonic() seconds.)";

}  // namespace

// Hands the native reader to a ServoLoop and marks it taken. Anything but a HandleReader raises
// TypeError.
Servo::HandleReader& AttachHandleReader(py::handle object) {
    if (!py::isinstance<ReaderObject>(object)) throw py::type_error("handle must be a HandleReader or None");
    auto& reader = object.cast<ReaderObject&>();
    if (reader.attached) throw py::value_error("this HandleReader is given to another ServoLoop already");
    reader.attached = true;
    return reader.reader();
}

// Unlike AttachHandleReader it neither checks nor sets attached. name goes into the TypeError
// text.
Servo::HandleReader& NativeHandleReader(py::handle object, const char* name) {
    if (!py::isinstance<ReaderObject>(object))
        throw py::type_error(std::string(name) + " must be a HandleReader");
    return object.cast<ReaderObject&>().reader();
}

// Anything but a HandleReader, None included, is ignored.
void DetachHandleReader(py::handle object) {
    if (py::isinstance<ReaderObject>(object)) object.cast<ReaderObject&>().attached = false;
}

void RegisterHandleReader(py::module_& module) {
    py::class_<ButtonEventObject>(module, "ButtonEvent", "One change of a handle button.")
        .def_readonly("button", &ButtonEventObject::button, "The button's bit number, 0 to 2.")
        .def_readonly("pressed", &ButtonEventObject::pressed, "True: pressed; False: released.")
        .def_readonly("time", &ButtonEventObject::time,
                      "When the reading that showed it came in (time.monotonic() seconds).")
        .def("__repr__", [](const ButtonEventObject& event) {
            return "ButtonEvent(button=" + std::to_string(event.button) +
                   ", pressed=" + (event.pressed ? "True" : "False") +
                   ", time=" + py::repr(py::float_(event.time)).cast<std::string>() + ")";
        });

    // Collectable wires Traverse and Clear into the garbage collector.
    py::class_<ReaderObject>(module, "HandleReader", kReaderDoc,
                             py::custom_type_setup(Collectable<ReaderObject>))
        .def(py::init([](py::object source, double rate_hz, const std::string& mode, double reply_timeout,
                         py::object on_button, std::optional<double> give_up_after) {
                 return new ReaderObject(std::move(source), rate_hz, mode, reply_timeout,
                                         std::move(on_button), give_up_after);
             }),
             py::arg("stream_or_handle"), py::arg("rate_hz") = Servo::kMaxHandleRate,
             py::arg("mode") = "auto", py::arg("reply_timeout") = Servo::kDefaultHandleReplyTimeout,
             py::arg("on_button") = py::none(), py::arg("give_up_after") = py::none())
        .def("start", &ReaderObject::Start,
             "Start the reader thread. RuntimeError if it runs, or a loop or reader drives the handle.")
        .def("stop", &ReaderObject::Stop, "Stop the reader; harmless when stopped.")
        .def_property_readonly("running", &ReaderObject::Running, "True while the reader thread runs.")
        .def_property_readonly(
            "error", &ReaderObject::Error,
            "None, or why the reader stopped on its own (silence, a port gone, on_button).")
        .def("__enter__",
             [](py::object self) {
                 // Returns the Python object itself, so "with HandleReader(...) as reader" binds
                 // the reader.
                 self.cast<ReaderObject&>().Start();
                 return self;
             })
        .def("__exit__",
             [](ReaderObject& self, py::object type, py::object, py::object) {
                 // The reader is always stopped. Its own failure is raised only when the block
                 // ended without an exception, so the block's exception is never masked; returning
                 // False lets that exception propagate.
                 self.Stop();
                 if (type.is_none()) self.RaiseIfStoppedOnItsOwn();
                 return false;
             })
        .def("state", &ReaderObject::State,
             "The latest reading, or None before the first: time (s, time.monotonic()), quaternion "
             "(w, x, y, z), buttons (bit k: button k held), hall_effect_sensor_level, battery_level "
             "(V), error_flag, device_id, age (s since time). buttons and battery_level are None "
             "when the handle sends status messages.")
        .def("events", &ReaderObject::Events,
             "The button changes not taken yet, oldest first (ButtonEvent: button, pressed, time). "
             "With on_button, each change goes to one of the two.")
        .def("stats", &ReaderObject::Stats,
             "requests, readings (good answers), rejected (answers not of the handle's form), "
             "stray (requests before which unasked-for bytes were dropped), events (button "
             "changes queued), events_dropped (changes that found the queue full), late_replies "
             "(answers later than reply_timeout, taken all the same), rate_hz "
             "(readings a second), realtime (the reader's thread runs at real-time priority, "
             "below a servo loop's).")
        .def_property_readonly("mode", &ReaderObject::Mode,
                               "\"message\" or \"report\": the handle's form; \"auto\" until found out.")
        .def_property_readonly("rate_hz", &ReaderObject::RateHz, "The set rate (Hz).")
        .def_property_readonly("reply_timeout", &ReaderObject::ReplyTimeout,
                               "Seconds without a good answer before the reader stops with an error, or, "
                               "with a longer give_up_after, before an answer counts as late.")
        .def_property_readonly("give_up_after", &ReaderObject::GiveUpAfter,
                               "Seconds without a good answer after which the reader stops with an "
                               "error; a late answer within them is waited for and taken.")
        .def("__repr__", &ReaderObject::Repr);
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
