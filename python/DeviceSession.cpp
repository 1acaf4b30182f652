// The helpers of the device session: a stream's state and repr, and letting
// go of a device's stream.
#include "DeviceSession.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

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

void CloseStreamIfLastHolder(IO::SerialStream* stream) {
    // The stream's Python object; its other holder is the device's keep-alive.
    const py::object holder = py::cast(stream, py::return_value_policy::reference);
    if (Py_REFCNT(holder.ptr()) <= 2) CloseStream(*stream);
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
