// The Array type of ServoLoop.recording(): one recorded column, which numpy
// views through the buffer protocol without a copy, indexes, iterates and
// pickles.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace py = pybind11;

// A column of the recording, viewed by numpy without a copy.
struct Column {
    std::vector<double> doubles;
    std::vector<float> floats;
    std::size_t rows = 0;
    std::size_t width = 1;            // 1: one value per cycle (a 1-D array), 3 or 4: a vector of floats
    std::vector<std::uint8_t> bytes;  // with width 1 and is_bytes: one byte per cycle (the buttons)
    bool is_bytes = false;
};

// ServoLoop.Array, registered inside the ServoLoop class `loop`.
void RegisterRecordingArray(py::handle loop);

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
