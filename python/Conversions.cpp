// Conversions and argument checks shared by the device bindings.
#include "Conversions.h"

#include <string>

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

void RequireThreeValues(std::size_t count, const char* name) {
    if (count < 3) {
        throw py::value_error(std::string(name) + " must hold at least 3 values, got " +
                              std::to_string(count));
    }
}

}  // namespace

void RequireThree(const CallerFloats& values, const char* name) { RequireThreeValues(values.items.size(), name); }

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
