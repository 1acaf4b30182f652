// The Python class RemoteLink: the shared-memory file through which a
// ServoLoop and a bridge process swap arm states (Servo/RemoteLink.h).
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bindings.h"
#include "Conversions.h"
#include "RemoteBinding.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Servo::RemoteLink;
using Servo::RemoteSample;

// Seconds on CLOCK_MONOTONIC, with the nanoseconds as a fraction, to match the clock the
// write_incoming docstring names.
double MonotonicSeconds() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sequence 0 marks a slot that has never been written. A failed read, or that sequence, gives None
// instead of a dict.
py::object SampleDict(bool read, const RemoteSample& sample) {
    if (!read || sample.sequence == 0) return py::none();
    py::dict result;
    result["sequence"] = sample.sequence;
    result["time"] = sample.time;
    result["position"] = ToList(sample.position);
    result["velocity"] = ToList(sample.velocity);
    result["receive_time"] = sample.receive_time;
    result["energy_in"] = sample.energy_in;
    return std::move(result);
}

constexpr const char* kLinkDoc = R"(A shared-memory link between a ServoLoop and a bridge process.

RemoteLink(name) opens the file /dev/shm/trevu-remote-<name> (a name starting
with "/" is a path used as it is), making it when it does not exist yet, so
that the loop and the bridge (trevu bridge --link name) may start in either
order. The file must be this user's own regular file, which group and others
may not write (PermissionError otherwise), and one RemoteLink at a time may
have it open, in this process or another one (RuntimeError otherwise, until
the first is collected). A ServoLoop made with remote=link writes its arm's
state to the outgoing slot every cycle; the bridge writes the remote arm's
latest state to the incoming slot, which a RemoteCoupling effect of the loop
reads. Neither side waits for the other. Leaving a with block removes the
file's name when this object made it (loops and bridges that have it open
keep their mapping).
The layout is in docs/REMOTE.md.)";

}  // namespace

// A shared_ptr holder lets a ServoLoop made with remote=link share ownership of the link with the
// Python object.
void RegisterRemote(py::module_& module) {
    py::class_<RemoteLink, std::shared_ptr<RemoteLink>>(module, "RemoteLink", kLinkDoc)
        .def(py::init([](const std::string& name) {
                 // Native errors become Python ones: an unsafe file becomes PermissionError, a
                 // busy link becomes RuntimeError, and any other invalid_argument or runtime_error
                 // becomes ValueError. The specific types are caught first, so they are handled
                 // before the general runtime_error handler.
                 try {
                     return std::make_shared<RemoteLink>(name);
                 } catch (const Servo::RemoteLinkUnsafe& error) {
                     // PermissionError is raised by setting it directly on the interpreter and
                     // throwing error_already_set.
                     PyErr_SetString(PyExc_PermissionError, error.what());
                     throw py::error_already_set();
                 } catch (const Servo::RemoteLinkBusy& error) {
                     throw std::runtime_error(error.what());
                 } catch (const std::invalid_argument& error) {
                     throw py::value_error(error.what());
                 } catch (const std::runtime_error& error) {
                     throw py::value_error(error.what());
                 }
             }),
             py::arg("name"))
        .def_property_readonly("path", &RemoteLink::path, "The link's file.")
        .def_property_readonly("created", &RemoteLink::created,
                               "True when this object made the file (the other side had not yet).")
        .def("unlink", &RemoteLink::Unlink,
             "Remove the file's name; mappings of it (a loop's, a bridge's) stay valid.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](RemoteLink& self, py::object, py::object, py::object) {
                 // Only the side that made the file removes its name on exit. A link that opened
                 // an existing file leaves it in place.
                 if (self.created()) self.Unlink();
                 // Returning false lets an exception from the with block propagate.
                 return false;
             })
        .def(
            "outgoing",
            [](const RemoteLink& self) {
                // ReadOutgoing reports whether it got a consistent sample, and SampleDict turns a
                // failed read into None.
                RemoteSample sample;
                const bool read = self.ReadOutgoing(sample);
                return SampleDict(read, sample);
            },
            "The loop's latest state as the bridge sees it: sequence, time, position, velocity, "
            "receive_time, energy_in; None before the first (or while it is being written).")
        .def(
            "incoming",
            [](const RemoteLink& self) {
                RemoteSample sample;
                const bool read = self.ReadIncoming(sample);
                return SampleDict(read, sample);
            },
            "The remote state the bridge wrote last, as outgoing(); None before the first.")
        .def(
            "write_incoming",
            [](RemoteLink& self, std::uint64_t sequence, const std::vector<double>& position,
               const std::vector<double>& velocity, std::optional<double> time,
               std::optional<double> receive_time, double energy_in) {
                RemoteSample sample;
                // Sequence 0 is how readers tell an empty slot, so a written sample must start at
                // 1.
                if (sequence == 0) throw py::value_error("sequence must be positive");
                sample.sequence = sequence;
                sample.position = FiniteVector(position, "position");
                sample.velocity = FiniteVector(velocity, "velocity");
                // A single clock reading serves both defaults, so an omitted time and an omitted
                // receive_time come out equal.
                const double now = MonotonicSeconds();
                sample.time = time.value_or(now);
                sample.receive_time = receive_time.value_or(now);
                // Position and velocity are checked for finite values, and energy_in for a
                // non-negative value, before anything reaches the shared slot.
                sample.energy_in = NonNegative(energy_in, "energy_in");
                self.WriteIncoming(sample);
            },
            "Write a remote state to the incoming slot, as a bridge does (times on "
            "time.monotonic()'s clock, both now by default).",
            py::arg("sequence"), py::arg("position"), py::arg("velocity"), py::arg("time") = py::none(),
            py::arg("receive_time") = py::none(), py::arg("energy_in") = 0.0)
        .def("__repr__", [](const RemoteLink& self) {
            // The path is passed through Python's repr, so it appears quoted, as in <RemoteLink
            // '/dev/shm/trevu-remote-a'>.
            return "<RemoteLink " + py::repr(py::str(self.path())).cast<std::string>() + ">";
        });
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
