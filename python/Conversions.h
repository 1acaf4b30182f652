// Conversions between Python values and the library's types, shared by the
// bindings, and the argument checks that run before any byte is written or
// anything reaches the servo loop.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <vector>

#include "Trevu/HardwareAPI/Devices/Kinematics.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/Servo/Effects.h"
#include "Trevu/HardwareAPI/UUID.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace py = pybind11;

// A copy of a list of numbers as the caller gave it: the elements stay the
// caller's own objects (an int stays an int, a float keeps its double value),
// so that a legacy receive gives back exactly what it was given wherever the
// device wrote nothing. Accepts what a List[float] parameter accepts.
struct CallerFloats {
    py::list items;

    // Replaces the first values with those the device sent.
    template <typename Values>
    void Replace(const Values& values) {
        for (std::size_t i = 0; i < values.size(); ++i) items[i] = py::float_(values[i]);
    }
};

// At least three values, or ValueError naming the argument (before anything
// is sent or received).
void RequireThree(const CallerFloats& values, const char* name);

// The first three values of a vector argument; a shorter one is refused with
// ValueError before anything is sent or received.
Devices::Kinematics::Vector3 FirstThree(const std::vector<float>& values, const char* name);
// As FirstThree, for values that go on the wire: NaN or an infinity is refused
// with ValueError too.
Devices::Kinematics::Vector3 FiniteThree(const std::vector<float>& values, const char* name);

// The servo loop's and the effects' numbers: each returns its value, or
// raises ValueError naming the argument.
double Finite(double value, const char* name);
double NonNegative(double value, const char* name);  // finite and >= 0
double Positive(double value, const char* name);     // finite and > 0
// Exactly three finite values.
Servo::Vector3 FiniteVector(const std::vector<double>& values, const char* name);
// As FiniteVector, and not all zero.
Servo::Vector3 Direction(const std::vector<double>& values, const char* name);
// As FiniteVector, each value not negative.
Servo::Vector3 Extent(const std::vector<double>& values, const char* name);

// A list of Python floats from the values of a fixed-size array.
template <typename Vector>
py::list ToList(const Vector& values) {
    py::list list;
    for (auto value : values) list.append(static_cast<double>(value));
    return list;
}

// A uuid.UUID built from the identifier's 32 lowercase hex digits.
py::object ToPythonUUID(const UUID& identifier);

// The arm's wakeup record as device_wakeup_dict() gives it.
py::dict WakeupDict(const Devices::DeviceInfo& info);

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu

namespace pybind11 {
namespace detail {

template <>
struct type_caster<Trevu::HardwareAPI::Python::CallerFloats> {
    PYBIND11_TYPE_CASTER(Trevu::HardwareAPI::Python::CallerFloats, const_name("List[float]"));

    bool load(handle source, bool convert) {
        // Accepted exactly when a std::vector<float> parameter would accept it.
        make_caster<std::vector<float>> numbers;
        if (!numbers.load(source, convert)) return false;
        // Always a new list: py::list(source) would share a list argument.
        value.items = reinterpret_steal<list>(PySequence_List(source.ptr()));
        if (!value.items) throw error_already_set();
        return true;
    }

    static handle cast(const Trevu::HardwareAPI::Python::CallerFloats& source, return_value_policy, handle) {
        return source.items.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
