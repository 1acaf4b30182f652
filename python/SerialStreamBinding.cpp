// The Python class SerialStream: its constructor, its state, close(),
// with-blocks and repr.
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>

#include "Bindings.h"
#include "DeviceSession.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

// SerialStream.close(), also the close of a device that lets go of its stream.
void CloseStream(IO::SerialStream& stream) {
    // The thread of a loop (or a handle reader) reads and writes its stream
    // all the time; other streams on the device it drives may close.
    if (IO::HoldsClaim(stream)) {
        throw std::runtime_error(
            "this stream is driven by a running ServoLoop or HandleReader: stop it before closing it");
    }
    stream.Close();
    stream.setstate(std::ios::badbit);
}

void RegisterSerialStream(py::module_& module) {
    py::class_<IO::SerialStream>(module, "SerialStream")
        .def(py::init([](const char* path) {
                 // A stream on the device that a loop of this process drives
                 // could only write among the loop's requests.
                 if (path != nullptr && IO::IsClaimedHere(path)) {
                     throw std::runtime_error(
                         "this port is driven by a running ServoLoop or HandleReader: stop it before opening "
                         "it");
                 }
                 return new IO::SerialStream(path, true);
             }),
             "Initialize the serial stream", py::call_guard<py::gil_scoped_release>())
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

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
