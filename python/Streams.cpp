// SerialStream's Python additions (close(), with-blocks, its state and repr)
// and the handle's, which only adds those of its stream.
#include "Session.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

// Checks IsOpen before Failed, so a port that never opened or was closed reads "closed" even
// though close() also leaves the stream failed; only an open stream can read "failed".
const char* StreamState(const IO::SerialStream& stream) {
    if (!stream.IsOpen()) return "closed";
    return stream.Failed() ? "failed" : "open";
}

std::string DescribeStream(py::handle self, const IO::SerialStream& stream) {
    const py::handle type = py::type::handle_of(self);
    const char* port = stream.Port();
    const std::string port_text = port == nullptr ? "None" : py::repr(py::str(port)).cast<std::string>();
    return "<" + type.attr("__module__").cast<std::string>() + "." +
           type.attr("__qualname__").cast<std::string>() + " port=" + port_text + " " + StreamState(stream) +
           ">";
}

void CloseStream(IO::SerialStream& stream) {
    // The loop's thread reads and writes its stream in every cycle; other
    // streams on the device it drives may close.
    if (IO::HoldsClaim(stream)) {
        // Raised before Close, so a refused close leaves the stream as it was; pybind11 hands
        // std::runtime_error to Python as RuntimeError.
        throw std::runtime_error(
            "this stream is driven by a running ServoLoop: stop the loop before closing it");
    }
    stream.Close();
    // Beside closing the port, puts the stream into an error state, so operations through it fail
    // at once instead of reaching a closed port.
    stream.setstate(std::ios::badbit);
}

void CloseStreamIfLastHolder(IO::SerialStream* stream) {
    // The stream's Python object; its other holder is the device's keep-alive.
    const py::object holder = py::cast(stream, py::return_value_policy::reference);
    // The count includes holder itself, so 2 means only this call and the keep-alive hold the
    // object. With a Python variable still naming the stream the count is 3, and the port stays
    // open.
    if (Py_REFCNT(holder.ptr()) <= 2) CloseStream(*stream);
}

void AddStreamMembers(py::class_<IO::SerialStream> stream_class) {
    stream_class
        .def_property_readonly(
            "port",
            [](const IO::SerialStream& stream) -> std::optional<std::string> {
                const char* port = stream.Port();
                if (port == nullptr) return std::nullopt;
                return std::string(port);
            },
            "The path given at construction, or None.")
        .def_property_readonly(
            "closed", [](const IO::SerialStream& stream) { return !stream.IsOpen(); },
            "True when the stream has no open port: after close(), or when the port could not "
            "be opened.")
        .def_property_readonly(
            "failed", &IO::SerialStream::Failed,
            "True once the stream has failed (a port that did not open or went away, a failed "
            "transfer, close()): every call over it then returns its failure values at once.")
        .def("close", &CloseStream,
             "Close the port. Calls over the stream then fail at once, as on a failed stream; "
             "closing again does nothing.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](IO::SerialStream& stream, py::object, py::object, py::object) { CloseStream(stream); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def("__repr__",
             [](py::object self) { return DescribeStream(self, self.cast<IO::SerialStream&>()); });
}

void AddHandleMembers(py::class_<Devices::Handle> handle_class) {
    AddDeviceSessionMembers(handle_class, [](Devices::Handle&) {});
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
