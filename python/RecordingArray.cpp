// ServoLoop.Array: the buffer protocol, indexing, iteration and pickling of
// a recorded column.
#include "RecordingArray.h"

#include <cstring>
#include <string>

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

// One row of a column as Python values: a float, an int (a byte column) or a
// tuple of floats (a vector).
py::object ColumnRow(const Column& column, std::size_t row) {
    // A byte column is checked before the width, so its rows come from `bytes` as Python ints. The
    // caller must pass a row below `column.rows`, because no index is checked here.
    if (column.is_bytes) return py::int_(column.bytes[row]);
    // A width-1 column that is not a byte column holds one double per row.
    if (column.width == 1) return py::float_(column.doubles[row]);
    // Vector values sit row after row in `floats`, so value i of a row is at row * width + i. For
    // example, with width 3, row 2 is floats 6, 7 and 8, each widened to a Python float.
    py::tuple values(column.width);
    for (std::size_t i = 0; i < column.width; ++i) {
        values[i] = py::float_(static_cast<double>(column.floats[row * column.width + i]));
    }
    return std::move(values);
}

}  // namespace

// `Column` is registered as a class nested in `loop`, so Python sees it as ServoLoop.Array.
void RegisterRecordingArray(py::handle loop) {
    py::class_<Column>(loop, "Array", py::buffer_protocol(),
                       "Recorded values: numpy.asarray() views them without a copy.")
        .def_buffer([](Column& column) -> py::buffer_info {
            // The buffer points straight into the column's own vector. The vector case is tried
            // first, then bytes, then doubles, and each case takes its pointer from the storage
            // that matches its format.
            const bool vector = column.width > 1;
            // A scalar column has shape (rows,), and a vector column has shape (rows, width).
            std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(column.rows)};
            if (vector) shape.push_back(static_cast<py::ssize_t>(column.width));
            if (vector) {
                // Strides are in bytes. A row is width floats long, so width 3 gives strides (12,
                // 4), and numpy can read the float array as a 2-D view.
                return py::buffer_info(column.floats.data(), static_cast<py::ssize_t>(sizeof(float)),
                                       py::format_descriptor<float>::format(), 2, shape,
                                       {static_cast<py::ssize_t>(column.width * sizeof(float)),
                                        static_cast<py::ssize_t>(sizeof(float))});
            }
            // A byte column is exported as unsigned 8-bit values with a 1-byte stride.
            if (column.is_bytes) {
                return py::buffer_info(column.bytes.data(), 1, py::format_descriptor<std::uint8_t>::format(),
                                       1, shape, {py::ssize_t{1}});
            }
            // The default column is one double per row, exported as a 1-D array with an 8-byte
            // stride.
            return py::buffer_info(column.doubles.data(), static_cast<py::ssize_t>(sizeof(double)),
                                   py::format_descriptor<double>::format(), 1, shape,
                                   {static_cast<py::ssize_t>(sizeof(double))});
        })
        .def("__len__", [](const Column& column) { return column.rows; })
        .def(
            "__getitem__",
            [](const Column& column, py::object index) -> py::object {
                // Slices are resolved against the row count by Python's own slice rules, so start,
                // stop and step come out already clamped.
                if (py::isinstance<py::slice>(index)) {
                    std::size_t start = 0, stop = 0, step = 0, length = 0;
                    // compute() returns false only after setting a Python exception, for example a
                    // zero step, and that exception is rethrown as it is.
                    if (!index.cast<py::slice>().compute(column.rows, &start, &stop, &step, &length)) {
                        throw py::error_already_set();
                    }
                    py::list rows;
                    // A negative step is held as a wrapped size_t, and unsigned arithmetic wraps
                    // back. So [::-1] on 5 rows gives start 4 and length 5, which visits rows 4,
                    // 3, 2, 1 and 0.
                    for (std::size_t i = 0; i < length; ++i) rows.append(ColumnRow(column, start + i * step));
                    return std::move(rows);
                }
                // Python's bool is a subclass of int, so it is rejected explicitly to keep a[True]
                // from meaning a[1].
                if (py::isinstance<py::bool_>(index) || !py::isinstance<py::int_>(index)) {
                    throw py::type_error("Array indices must be integers or slices");
                }
                const long long given = index.cast<long long>();
                const long long rows = static_cast<long long>(column.rows);
                // A negative index counts from the end. With 10 rows, -1 becomes 9, and -11
                // becomes -1, which is out of range.
                const long long at = given < 0 ? given + rows : given;
                if (at < 0 || at >= rows) throw py::index_error("Array index out of range");
                return ColumnRow(column, static_cast<std::size_t>(at));
            },
            py::arg("index"),
            "Row `index` (negative from the end): a float (time), an int (buttons) or a tuple "
            "(a vector); a slice gives a list of rows.")
        .def(
            "__iter__",
            [](const Column& column) {
                // Every row is converted into a list up front, and the iterator walks that list.
                py::list rows;
                for (std::size_t i = 0; i < column.rows; ++i) rows.append(ColumnRow(column, i));
                return py::iter(rows);
            },
            "The rows in order, as indexing gives them.")
        .def(py::pickle(
            [](const Column& column) {
                // (rows, width, is_bytes, the values' bytes): the values as
                // the machine holds them, for the same machine kind to load.
                const char* data = column.is_bytes    ? reinterpret_cast<const char*>(column.bytes.data())
                                   : column.width > 1 ? reinterpret_cast<const char*>(column.floats.data())
                                                      : reinterpret_cast<const char*>(column.doubles.data());
                // The byte count comes from whichever vector backs the column, which is the same
                // choice made for `data` above.
                const std::size_t size = column.is_bytes    ? column.bytes.size()
                                         : column.width > 1 ? column.floats.size() * sizeof(float)
                                                            : column.doubles.size() * sizeof(double);
                // The pickled state is the tuple (rows, width, is_bytes, raw bytes) that the
                // loader below checks.
                return py::make_tuple(column.rows, column.width, column.is_bytes, py::bytes(data, size));
            },
            [](const py::tuple& state) {
                // The state comes from a pickle, so every field is checked before any copy.
                if (state.size() != 4) throw py::value_error("not the state of an Array");
                Column column;
                column.rows = state[0].cast<std::size_t>();
                column.width = state[1].cast<std::size_t>();
                column.is_bytes = state[2].cast<bool>();
                const std::string data = state[3].cast<std::string>();
                // Width 1 is allowed for every kind, while widths above 1 are allowed only for
                // float columns, up to 4.
                const bool valid_width = column.width == 1 || (!column.is_bytes && column.width <= 4);
                const std::size_t item = column.is_bytes    ? 1
                                         : column.width > 1 ? sizeof(float)
                                                            : sizeof(double);
                // A width of at least 1 gives each row at least one byte, so rows can never exceed
                // the byte count. With rows bounded by it, rows * width * item (at most 32 per
                // row) cannot wrap. For example, 100 rows of width 3 need exactly 1200 bytes.
                if (!valid_width || column.rows > data.size() ||
                    data.size() != column.rows * column.width * item) {
                    throw py::value_error("not the state of an Array");
                }
                if (column.is_bytes) {
                    // Each byte of the string becomes one row of the byte column.
                    column.bytes.assign(data.begin(), data.end());
                } else if (column.width > 1) {
                    // The values are copied in the machine's native float layout, as they were
                    // written, so the size check above is what keeps the memcpy within bounds.
                    column.floats.resize(column.rows * column.width);
                    std::memcpy(column.floats.data(), data.data(), data.size());
                } else {
                    column.doubles.resize(column.rows);
                    std::memcpy(column.doubles.data(), data.data(), data.size());
                }
                // The filled Column is returned by value and becomes the unpickled Array.
                return column;
            }));
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
