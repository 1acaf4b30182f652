// effects.Mesh: a triangle mesh touched through a proxy. Its geometry is
// checked and its tree built here, on the calling thread with the
// interpreter lock released, and reaches the loops whole with the effect's
// next publication; the geometry it replaces is let go of by the threads
// that publish, never by a loop's thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>

#include "Bindings.h"
#include "Conversions.h"
#include "EffectsBinding.h"
#include "Trevu/HardwareAPI/Servo/MeshGeometry.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Servo::Mesh;
using Servo::MeshGeometry;
using Servo::Vector3;

// The mesh as the caller gave it, as read-only numpy arrays (n x 3 float64,
// m x 3 int64) for a viewer: the geometry holds only what the loop's queries
// need. Made and let go of with the interpreter lock held.
struct GivenMesh {
    // The n x 3 float64 read-only array built by ReadOnlyTable from the vertices as read. The
    // "vertices" property returns this same object on every read until set_geometry stores a new
    // one.
    py::object vertices;
    py::object faces;
};

// The parameters live in EffectObject's effect variant as a Mesh. GivenMesh sits beside them only
// for the Python getters; the Mesh carries the geometry itself.
struct MeshObject : EffectObject {
    explicit MeshObject(const Mesh& mesh) : EffectObject(mesh) {}
    GivenMesh given;
    // Reads the Mesh alternative of effect by reference; the getters read it with the interpreter
    // lock held.
    const Mesh& parameters() const { return std::get<Mesh>(effect); }
    template <typename Edit>
    void Change(Edit&& edit) {
        Mesh edited = parameters();
        // If edit throws, effect still holds the old Mesh and Changed is not called.
        edit(edited);
        effect = std::move(edited);
        // Runs only after the new Mesh is in place.
        Changed();
    }
};

// An n x 3 table of `name` as a flat row-major copy: a numpy array of any
// numeric dtype (integers only when `integers`), or a sequence of
// three-element sequences.
template <typename T>
std::vector<T> Rows(py::handle table, const char* name, bool integers, std::size_t& rows) {
    // If numpy cannot be imported, its error is dropped and the table is read through the
    // nested-sequence cast below instead.
    py::object numpy;
    try {
        numpy = py::module_::import("numpy");
    } catch (const py::error_already_set&) {
        numpy = py::none();
    }
    std::vector<T> flat;
    // A str is kept away from numpy.asarray and is sent to the sequence cast.
    if (!numpy.is_none() && !py::isinstance<py::str>(table)) {
        py::object array = numpy.attr("asarray")(table);
        const py::tuple shape = array.attr("shape");
        const std::size_t size = array.attr("size").cast<std::size_t>();
        // Accepts shape (n, 3) or any empty 1-d array. For example, [] gives shape (0,) with size
        // 0 and passes, [[1,2,3]] gives (1, 3) and passes, and [1,2,3] gives (3,) with size 3 and
        // is refused.
        if (!(shape.size() == 2 && shape[1].cast<std::size_t>() == 3) && !(shape.size() == 1 && size == 0)) {
            throw py::value_error(std::string(name) + " must be an n x 3 array, not of shape " +
                                  py::repr(shape).cast<std::string>());
        }
        // For shape (n, 3), size is 3n, so rows is n; for an empty table it is 0.
        rows = size / 3;
        // Returns before the dtype checks because numpy.asarray([]) is float64, which would
        // otherwise fail the integers check for an empty faces list.
        if (size == 0) return flat;  // an empty list is read as floats: nothing to check
        const std::string kind = array.attr("dtype").attr("kind").cast<std::string>();
        // A float faces array is refused with its own message naming vertex indices, before the
        // generic numeric check.
        if (integers && kind == "f") {
            throw py::type_error(std::string(name) + " must hold integers (vertex indices)");
        }
        // dtype kinds 'i' (signed) and 'u' (unsigned) always pass, and 'f' passes only for
        // vertices. Booleans, complex, objects and strings fail here.
        const bool numeric = kind == "i" || kind == "u" || (!integers && kind == "f");
        if (!numeric) throw py::type_error(std::string(name) + " must be an n x 3 array of numbers");
        // forcecast converts any accepted dtype to T in a C-contiguous layout, for example int32
        // faces to int64 or float32 vertices to double, copying when needed.
        const auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
        // A null result means ensure failed with a Python error set; throwing error_already_set
        // passes that error on.
        if (!values) throw py::error_already_set();
        // The values are copied into a vector the caller owns, so they can be used after the
        // interpreter lock is released.
        flat.assign(values.data(), values.data() + size);
        return flat;
    }
    // Each row must convert to a sequence of T, or pybind11 raises; the loop then checks that each
    // row has three elements. An empty sequence yields rows = 0.
    const auto nested = table.cast<std::vector<std::vector<T>>>();
    for (const auto& row : nested) {
        if (row.size() != 3) throw py::value_error(std::string(name) + " must be an n x 3 array");
        flat.insert(flat.end(), row.begin(), row.end());
    }
    rows = nested.size();
    return flat;
}

// A flat row-major table as a new n x 3 numpy array that cannot be written.
template <typename T>
py::object ReadOnlyTable(const std::vector<T>& flat) {
    // Rows always yields a multiple of 3 values, so flat.size()/3 rows of 3 cover every value.
    py::array_t<T> table({static_cast<py::ssize_t>(flat.size() / 3), static_cast<py::ssize_t>(3)});
    std::copy(flat.begin(), flat.end(), table.mutable_data());
    // Clearing the write flag makes an assignment into the returned table raise in Python, so the
    // given tables cannot be changed from Python.
    table.attr("setflags")(py::arg("write") = false);
    return table;
}

// The geometry of `vertices` and `faces`, its tree built without the
// interpreter lock; ValueError for what cannot be rendered. `given` receives
// the tables as read.
std::shared_ptr<const MeshGeometry> Geometry(py::handle vertices, py::handle faces, GivenMesh& given) {
    // The two Rows calls touch Python objects, so they run before the lock is released.
    std::size_t vertex_count = 0, face_count = 0;
    const std::vector<double> points = Rows<double>(vertices, "vertices", false, vertex_count);
    const std::vector<std::int64_t> indices = Rows<std::int64_t>(faces, "faces", true, face_count);
    std::shared_ptr<const MeshGeometry> geometry;
    std::string error;
    {
        // Only Build runs without the lock; points and indices are locals that outlive this block.
        py::gil_scoped_release released;
        // A refusal is kept as a string because the Python exception cannot be built until the
        // interpreter lock is taken back. Other exception types leave the block, and the lock is
        // taken back as the guard unwinds.
        try {
            geometry = MeshGeometry::Build(points.data(), vertex_count, indices.data(), face_count);
        } catch (const std::invalid_argument& refused) {
            error = refused.what();
        }
    }
    // Thrown after the lock is retaken at the end of the block above.
    if (!error.empty()) throw py::value_error(error);
    // given is filled only after Build succeeded, so a refused mesh leaves the caller's tables as
    // they were.
    given.vertices = ReadOnlyTable(points);
    given.faces = ReadOnlyTable(indices);
    return geometry;
}

// A rotation as a quaternion (w, x, y, z) of four finite values, not all zero.
std::array<double, 4> Rotation(const std::vector<double>& values) {
    // Only the count and finiteness are checked. The quaternion is stored as given, not
    // normalised, so (2, 0, 0, 0) is kept as is.
    if (values.size() != 4) throw py::value_error("rotation must hold four values (w, x, y, z)");
    std::array<double, 4> rotation{};
    double norm = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        rotation[i] = Finite(values[i], "rotation");
        norm += rotation[i] * rotation[i];
    }
    // For example, (0, 0, 0, 0) gives norm 0 and is refused, while (0, 0, 0, 1e-3) gives 1e-6 and
    // passes. The negation also refuses a NaN norm.
    if (!(norm > 0.0)) throw py::value_error("rotation must not be all zero");
    return rotation;
}

// The pointer to member lets one helper register the getter and setter of any double field. check
// validates the value and gets name for its message; name and doc are string literals, so
// capturing the pointers stays valid.
void ScalarProperty(py::class_<MeshObject, EffectObject>& cls, const char* name, double Mesh::*member,
                    double (*check)(double, const char*), const char* doc) {
    cls.def_property(
        name, [member](const MeshObject& self) { return self.parameters().*member; },
        [member, check, name](MeshObject& self, double value) {
            // Validated before Change, so a refused value leaves the stored Mesh and the effect
            // unchanged.
            const double checked = check(value, name);
            self.Change([&](Mesh& parameters) { parameters.*member = checked; });
        },
        doc);
}

}  // namespace

// Registers effects.Mesh on the given module.
void RegisterMesh(py::module_& effects) {
    py::class_<MeshObject, EffectObject> mesh(
        effects, "Mesh",
        "A triangle mesh touched through a proxy: a point that follows the arm in free space, stops on "
        "the surface where the arm goes in and slides along it towards the arm, held by up to three "
        "faces at once (a face, an edge, an inside corner); its path is checked against the mesh every "
        "cycle, so it never falls through, not even through a thin wall crossed within one cycle. In "
        "contact: stiffness*(proxy - x) - damping*v, the damping never turning the push into a pull. "
        "radius > 0: the proxy is a ball of that radius (a finger): felt once the arm is within the radius "
        "of the surface. "
        "friction mu > 0: the proxy sticks while the force's tangential part is within mu times its "
        "normal part. vertices (n x 3, m) and faces (m x 3 vertex indices) as numpy arrays or sequences; "
        "a face's outside is where its vertices turn counter-clockwise, and only the outside is solid "
        "(an open mesh is a shell with a solid outside). Placed by x = position + scale*R(rotation)*v, "
        "rotation a quaternion (w, x, y, z). shading=True: force shading from vertex normals (a faceted "
        "sphere "
        "feels round): while one face holds the proxy, the force's part along that face's normal turns to "
        "the corners' angle-weighted vertex normals interpolated at the contact, its size kept; the proxy, "
        "its path and the force's tangential part stay the same, and at an edge or inside corner (or a ball "
        "on a triangle's edge) the force is not shaded. Vertices shared by index are smoothed over: give a "
        "crease's two sides vertices of their own to keep it sharp. ValueError for an index out of range, a "
        "vertex that is not "
        "finite, no triangles, or only degenerate ones.");
    // The scalars, position and rotation are checked before Geometry, so a bad one fails before
    // any table is read or tree is built.
    mesh.def(py::init([](py::object vertices, py::object faces, double stiffness, double damping,
                         double friction, double radius, const std::vector<double>& position,
                         const std::vector<double>& rotation, double scale, bool shading) {
                 Mesh parameters;
                 parameters.stiffness = NonNegative(stiffness, "stiffness");
                 parameters.damping = NonNegative(damping, "damping");
                 parameters.friction = NonNegative(friction, "friction");
                 parameters.radius = NonNegative(radius, "radius");
                 parameters.position = FiniteVector(position, "position");
                 parameters.rotation = Rotation(rotation);
                 parameters.scale = Positive(scale, "scale");
                 parameters.shading = shading;
                 // Filled by Geometry and moved into the object only once the geometry exists.
                 GivenMesh given;
                 parameters.geometry = Geometry(vertices, faces, given);
                 // pybind11 takes ownership of the raw pointer that the factory returns.
                 auto* object = new MeshObject(parameters);
                 object->given = std::move(given);
                 return object;
             }),
             py::arg("vertices"), py::arg("faces"), py::arg("stiffness"), py::arg("damping") = 0.0,
             py::arg("friction") = 0.0, py::arg("radius") = 0.0,
             py::arg("position") = std::vector<double>{0.0, 0.0, 0.0},
             py::arg("rotation") = std::vector<double>{1.0, 0.0, 0.0, 0.0}, py::arg("scale") = 1.0,
             py::arg("shading") = false);
    // Builds the new geometry before calling Change, so a refused mesh raises and leaves both the
    // stored geometry and the given tables untouched.
    mesh.def(
        "set_geometry",
        [](MeshObject& self, py::object vertices, py::object faces) {
            GivenMesh given;
            std::shared_ptr<const MeshGeometry> geometry = Geometry(vertices, faces, given);
            // The geometry pointer is moved into the copied Mesh, so the swap becomes visible
            // through one stored value.
            self.Change([&](Mesh& parameters) { parameters.geometry = std::move(geometry); });
            // The tables are replaced after Change, so vertices and faces describe the geometry
            // now stored.
            self.given = std::move(given);
        },
        py::arg("vertices"), py::arg("faces"),
        "Replace the mesh: the new one is checked and its tree built here (the loop keeps touching the "
        "old one meanwhile), then it reaches the loop whole between two cycles; the proxy carries on "
        "from where it was.");
    ScalarProperty(mesh, "stiffness", &Mesh::stiffness, NonNegative, "N/m.");
    ScalarProperty(mesh, "damping", &Mesh::damping, NonNegative, "N*s/m, in contact.");
    ScalarProperty(mesh, "friction", &Mesh::friction, NonNegative,
                   "mu of the friction cone (0: none): the proxy sticks while the tangential force is within "
                   "mu times the normal force.");
    ScalarProperty(mesh, "radius", &Mesh::radius, NonNegative,
                   "The proxy's radius (m): 0, a point; more, a ball whose centre stays that far out of the "
                   "surface, felt once the arm is within the radius of it, with rounded edges and corners.");
    // Returns the position as a Python list.
    mesh.def_property(
        "position", [](const MeshObject& self) { return ToList(self.parameters().position); },
        [](MeshObject& self, const std::vector<double>& values) {
            // Checked before Change, so a refused position leaves the effect unchanged.
            const Vector3 checked = FiniteVector(values, "position");
            self.Change([&](Mesh& parameters) { parameters.position = checked; });
        },
        "Where the mesh's origin is (m).");
    mesh.def_property(
        "rotation", [](const MeshObject& self) { return ToList(self.parameters().rotation); },
        [](MeshObject& self, const std::vector<double>& values) {
            // Checked by Rotation before Change; a refused quaternion leaves the effect unchanged.
            const std::array<double, 4> checked = Rotation(values);
            self.Change([&](Mesh& parameters) { parameters.rotation = checked; });
        },
        "The mesh's orientation, a quaternion (w, x, y, z) of any length but zero.");
    // Positive, so 0 and negative scales are refused.
    ScalarProperty(mesh, "scale", &Mesh::scale, Positive, "The mesh's vertices are multiplied by it.");
    mesh.def_property(
        "shading", [](const MeshObject& self) { return self.parameters().shading; },
        [](MeshObject& self, bool shading) {
            self.Change([&](Mesh& parameters) { parameters.shading = shading; });
        },
        "Force shading from the vertex normals (the force's direction only; the proxy stays on the faces).");
    // The count is read from the geometry now stored, which set_geometry replaces.
    mesh.def_property_readonly(
        "vertex_count", [](const MeshObject& self) { return self.parameters().geometry->VertexCount(); },
        "The number of vertices.");
    mesh.def_property_readonly(
        "face_count", [](const MeshObject& self) { return self.parameters().geometry->FaceCount(); },
        "The number of faces, degenerate ones included.");
    mesh.def_property_readonly(
        "degenerate", [](const MeshObject& self) { return self.parameters().geometry->Degenerate(); },
        "The number of degenerate faces (zero area): they are never touched.");
    // Returns the stored object itself; the array cannot be written.
    mesh.def_property_readonly(
        "vertices", [](const MeshObject& self) { return self.given.vertices; },
        "The vertices as given (m, before position, rotation and scale): an n x 3 float64 array, "
        "read-only; set_geometry makes a new one.");
    mesh.def_property_readonly(
        "faces", [](const MeshObject& self) { return self.given.faces; },
        "The faces as given (vertex indices, degenerate ones included): an m x 3 int64 array, read-only; "
        "set_geometry makes a new one.");
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
