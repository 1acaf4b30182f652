// Conversions and argument checks shared by the bindings.
#include "Conversions.h"

#include <cmath>
#include <string>

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

// Shared by RequireThree and FirstThree so that both raise the same message; for example, a count
// of 2 raises "must hold at least 3 values, got 2".
void RequireThreeValues(std::size_t count, const char* name) {
    if (count < 3) {
        throw py::value_error(std::string(name) + " must hold at least 3 values, got " +
                              std::to_string(count));
    }
}

}  // namespace

void RequireThree(const CallerFloats& values, const char* name) {
    RequireThreeValues(values.items.size(), name);
}

// Values past the third are ignored, so [1, 2, 3, 4] gives {1, 2, 3}.
Devices::Kinematics::Vector3 FirstThree(const std::vector<float>& values, const char* name) {
    RequireThreeValues(values.size(), name);
    return {values[0], values[1], values[2]};
}

Devices::Kinematics::Vector3 FiniteThree(const std::vector<float>& values, const char* name) {
    const Devices::Kinematics::Vector3 three = FirstThree(values, name);
    for (std::size_t i = 0; i < three.size(); ++i) {
        // Only the three kept values are checked: a NaN at index 3 or later passes, because it
        // never reaches the wire.
        if (!std::isfinite(three[i])) {
            // The value is taken from the caller's vector at the same index, so the message shows
            // it as Python prints a float, such as nan or inf.
            throw py::value_error(std::string(name) + " must hold finite values, got " +
                                  py::repr(py::float_(values[i])).cast<std::string>() + " at index " +
                                  std::to_string(i));
        }
    }
    return three;
}

double Finite(double value, const char* name) {
    if (!std::isfinite(value)) throw py::value_error(std::string(name) + " must be finite");
    return value;
}

double NonNegative(double value, const char* name) {
    // The isfinite test is needed because NaN < 0.0 is false and NaN would pass the sign test
    // alone. An infinity is refused as well.
    if (!std::isfinite(value) || value < 0.0) {
        throw py::value_error(std::string(name) + " must be finite and not negative");
    }
    return value;
}

double Positive(double value, const char* name) {
    if (!std::isfinite(value) || value <= 0.0) {
        throw py::value_error(std::string(name) + " must be finite and positive");
    }
    return value;
}

Servo::Vector3 FiniteVector(const std::vector<double>& values, const char* name) {
    if (values.size() != 3) {
        throw py::value_error(std::string(name) + " must hold exactly 3 values, got " +
                              std::to_string(values.size()));
    }
    // The first non-finite element throws, and its message names the whole argument rather than an
    // index.
    for (double value : values) Finite(value, name);
    return {values[0], values[1], values[2]};
}

Servo::Vector3 Direction(const std::vector<double>& values, const char* name) {
    const Servo::Vector3 vector = FiniteVector(values, name);
    // Because -0.0 == 0.0 is true, a vector of negative zeros is refused too.
    if (vector[0] == 0.0 && vector[1] == 0.0 && vector[2] == 0.0) {
        throw py::value_error(std::string(name) + " must not be zero");
    }
    return vector;
}

Servo::Vector3 Extent(const std::vector<double>& values, const char* name) {
    const Servo::Vector3 vector = FiniteVector(values, name);
    // -0.0 passes, since -0.0 < 0.0 is false.
    for (double value : vector) NonNegative(value, name);
    return vector;
}

py::object ToPythonUUID(const UUID& identifier) {
    static const char digits[] = "0123456789abcdef";
    char text[32];
    for (std::size_t i = 0; i < identifier.data.size(); ++i) {
        // Each byte becomes two hex digits, high nibble first, so a byte 0x3A writes '3' then 'a'.
        text[2 * i] = digits[identifier.data[i] >> 4];
        text[2 * i + 1] = digits[identifier.data[i] & 0x0F];
    }
    // text has no terminating null, so the str is built with its explicit length, sizeof text
    // (32).
    return py::module_::import("uuid").attr("UUID")(py::arg("hex") = py::str(text, sizeof text));
}

py::dict WakeupDict(const Devices::DeviceInfo& info) {
    py::dict result;
    result["device_id"] = info.device_id;
    result["device_model_number"] = info.device_model_number;
    result["hardware_version"] = info.hardware_version;
    result["firmware_version"] = info.firmware_version;
    // device_id_ext is the only field converted by hand. The others go through pybind11's default
    // conversion.
    result["device_id_ext"] = ToPythonUUID(info.device_id_ext);
    return result;
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
