// The effects that reach outside the effect: CompiledEffect (a force law
// compiled to machine code, called by the loop's thread every cycle) and
// Coupling (a spring-damper towards the arm of another loop). What keeps
// their outside alive lives here: the law's Python object, the other loop.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Bindings.h"
#include "Collectable.h"
#include "Conversions.h"
#include "EffectsBinding.h"
#include "Trevu/HardwareAPI/Servo/ForceLaw.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Servo::Vector3;

// True when a ctypes object holds, anywhere in what it keeps alive, the
// thunk of a CFUNCTYPE made from a Python callable: calling it would run
// Python code, under the interpreter lock, on the loop's thread.
bool HoldsPythonThunk(py::handle objects, int depth = 0) {
    if (objects.is_none() || depth > 8) return false;
    if (py::str(py::type::of(objects).attr("__name__")).cast<std::string>() == "CThunkObject") return true;
    if (py::isinstance<py::dict>(objects)) {
        for (auto item : objects.cast<py::dict>()) {
            if (HoldsPythonThunk(item.second, depth + 1)) return true;
        }
        return false;
    }
    // Looked up on the type: a CDLL's own __getattr__ would look for a symbol.
    if (py::hasattr(py::type::of(objects), "_objects")) {
        return HoldsPythonThunk(objects.attr("_objects"), depth + 1);
    }
    return false;
}

// True when `address` is the address of a live ctypes callback made from a
// Python function (an int taken from one, or a function pointer rebuilt from
// that int, which holds no thunk of its own): the callback objects alive are
// looked through once, when the effect is made. A callback already collected
// cannot be found (nor can it be called safely).
bool IsPythonCallbackAddress(std::uintptr_t address) {
    const py::module_ ctypes = py::module_::import("ctypes");
    const py::object function_type = ctypes.attr("_CFuncPtr");
    const py::object cast = ctypes.attr("cast");
    const py::object void_pointer = ctypes.attr("c_void_p");
    const py::list objects = py::module_::import("gc").attr("get_objects")();
    for (const py::handle object : objects) {
        const int is_function = PyObject_IsInstance(object.ptr(), function_type.ptr());
        if (is_function < 0) throw py::error_already_set();
        if (is_function == 0 || !HoldsPythonThunk(object)) continue;
        const py::object value = cast(object, void_pointer).attr("value");
        if (!value.is_none() && value.cast<std::uintptr_t>() == address) return true;
    }
    return false;
}

// A ctypes type as C spells it: double, float*, void*, ...
std::string CTypeName(py::handle type) {
    if (type.is_none()) return "void";
    const py::module_ ctypes = py::module_::import("ctypes");
    if (type.is(ctypes.attr("c_void_p"))) return "void*";
    if (PyType_Check(type.ptr()) &&
        py::bool_(py::module_::import("builtins").attr("issubclass")(type, ctypes.attr("_Pointer")))) {
        return CTypeName(type.attr("_type_")) + "*";
    }
    std::string name = py::str(py::getattr(type, "__name__", py::repr(type)));
    return name.rfind("c_", 0) == 0 ? name.substr(2) : name;
}

// A pointer the law may be declared with: double*, or an untyped void*.
bool IsLawPointer(py::handle type) {
    const std::string name = CTypeName(type);
    return name == "double*" || name == "void*";
}

// Raises TypeError when a ctypes function (a shared library's, a cast, a
// numba cfunc's .ctypes) declares a signature that is not the law's: its
// arguments would be read and written as what they are not. A function that
// declares no argument types (a CDLL's own, unless set) cannot be checked.
void CheckDeclaredSignature(py::handle function, const char* what) {
    const py::object argtypes = py::getattr(function, "argtypes", py::none());
    const py::object restype = py::getattr(function, "restype", py::none());
    const py::object default_restype = py::module_::import("ctypes").attr("c_int");
    if (argtypes.is_none() && (restype.is_none() || restype.is(default_restype))) return;
    bool matches = restype.is_none();
    std::string declared = CTypeName(restype) + "(";
    if (!argtypes.is_none()) {
        const py::sequence arguments = py::reinterpret_borrow<py::sequence>(argtypes);
        matches = matches && arguments.size() == 3;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            matches = matches && IsLawPointer(arguments[i]);
            declared += (i > 0 ? ", " : "") + CTypeName(arguments[i]);
        }
    } else {
        declared += "...";
    }
    declared += ")";
    if (!matches) {
        throw py::type_error(std::string(what) + " is declared " + declared +
                             ", not void(const double*, const double*, double*) as a force law is "
                             "(Trevu/HardwareAPI/Servo/ForceLaw.h)");
    }
}

// As CheckDeclaredSignature, for a cffi function pointer's type (a cffi
// CType: its cname spells the whole signature).
void CheckCffiSignature(py::handle type) {
    const py::sequence arguments = type.attr("args");
    bool matches = type.attr("result").attr("cname").cast<std::string>() == "void" && arguments.size() == 3;
    for (std::size_t i = 0; matches && i < arguments.size(); ++i) {
        const py::object argument = arguments[i];
        const std::string kind = argument.attr("kind").cast<std::string>();
        matches = kind == "pointer" && (argument.attr("item").attr("cname").cast<std::string>() == "double" ||
                                        argument.attr("item").attr("cname").cast<std::string>() == "void");
    }
    if (!matches) {
        throw py::type_error("law is declared " + type.attr("cname").cast<std::string>() +
                             ", not void(const double*, const double*, double*) as a force law is "
                             "(Trevu/HardwareAPI/Servo/ForceLaw.h)");
    }
}

// The machine address of a compiled force law given as an int, a ctypes
// function pointer, a numba cfunc (its .address) or a cffi function pointer.
std::uintptr_t LawAddress(py::handle law) {
    py::object address = py::none();
    const py::module_ ctypes = py::module_::import("ctypes");
    const std::string module = py::str(py::type::of(law).attr("__module__")).cast<std::string>();
    if (py::isinstance<py::bool_>(law)) {
        // An int to Python, never an address.
    } else if (py::isinstance<py::int_>(law)) {
        address = py::reinterpret_borrow<py::object>(law);
    } else if (py::isinstance(law, ctypes.attr("_CFuncPtr"))) {
        if (HoldsPythonThunk(law)) {
            throw py::type_error(
                "law is a ctypes callback made from a Python function: the servo loop would take the "
                "interpreter lock in every cycle; pass a compiled function (a shared library's, a numba "
                "cfunc) instead");
        }
        CheckDeclaredSignature(law, "law");
        address = ctypes.attr("cast")(law, ctypes.attr("c_void_p")).attr("value");
    } else if (module == "_cffi_backend") {
        const py::object ffi = py::module_::import("_cffi_backend").attr("FFI")();
        const py::object type = ffi.attr("typeof")(law);
        if (type.attr("kind").cast<std::string>() == "function") {
            CheckCffiSignature(type);
            address = py::int_(ffi.attr("cast")("uintptr_t", law));
        }
    } else if (py::hasattr(law, "address") && py::hasattr(law, "ctypes")) {
        CheckDeclaredSignature(law.attr("ctypes"), "law (a numba cfunc)");
        address = law.attr("address");  // numba's cfunc
    }
    if (address.is_none() || !py::isinstance<py::int_>(address)) {
        throw py::type_error(
            "law must be a compiled function: a ctypes function of a shared library, a numba cfunc, a cffi "
            "function pointer or its address as an int (Python functions would take the interpreter lock "
            "in every cycle)");
    }
    const py::int_ value(address);
    if (value < py::int_(1) || value > py::int_(UINTPTR_MAX)) {
        throw py::value_error("law's address must be a non-null pointer");
    }
    const std::uintptr_t result = value.cast<std::uintptr_t>();
    const bool may_be_callback =
        py::isinstance<py::int_>(law) || py::isinstance(law, ctypes.attr("_CFuncPtr"));
    if (may_be_callback && IsPythonCallbackAddress(result)) {
        throw py::type_error(
            "law is the address of a ctypes callback made from a Python function: the servo loop would "
            "take the interpreter lock in every cycle; pass a compiled function (a shared library's, a "
            "numba cfunc) instead");
    }
    return result;
}

std::vector<double> LawParameters(const std::vector<double>& values) {
    if (values.size() > TREVU_FORCE_LAW_PARAMETERS) {
        throw py::value_error("parameters holds at most " + std::to_string(TREVU_FORCE_LAW_PARAMETERS) +
                              " values");
    }
    for (double value : values) Finite(value, "parameters");
    return values;
}

struct CompiledEffectObject : EffectObject {
    CompiledEffectObject(py::object law_object, std::uintptr_t address, const std::vector<double>& values)
        : EffectObject(Servo::CompiledLaw{}), law(std::move(law_object)) {
        Servo::CompiledLaw compiled;
        compiled.law = reinterpret_cast<TrevuForceLaw>(address);
        effect = compiled;
        SetParameters(values);
    }
    const Servo::CompiledLaw& compiled() const { return std::get<Servo::CompiledLaw>(effect); }
    void SetParameters(const std::vector<double>& values) {
        Servo::CompiledLaw edited = compiled();
        edited.parameters = {};
        for (std::size_t i = 0; i < values.size(); ++i) edited.parameters[i] = values[i];
        effect = edited;
        count = values.size();
        Changed();
    }
    // Keeps the law's library (a ctypes CDLL, numba's compiled code) loaded;
    // the law refers to no Python object, so no cycle can run through it.
    py::object law;
    std::size_t count = 0;
};

struct CouplingObject : EffectObject {
    CouplingObject(py::object loop, std::shared_ptr<Servo::ServoLoop> native_loop,
                   const Servo::Coupling& coupling)
        : EffectObject(coupling), source(std::move(loop)), native(std::move(native_loop)) {}
    const Servo::Coupling& coupling() const { return std::get<Servo::Coupling>(effect); }
    template <typename Edit>
    void Change(Edit&& edit) {
        Servo::Coupling edited = coupling();
        edit(edited);
        effect = edited;
        Changed();
    }
    // The other loop's Python object, shown to the collector (two loops
    // coupled both ways make a cycle), and its native object, whose snapshot
    // the coupling reads: kept apart, so that the snapshot outlives every
    // parameter set that points to it, whatever order the collector takes
    // the Python objects in.
    py::object source;
    std::shared_ptr<Servo::ServoLoop> native;

    int Traverse(visitproc visit, void* arg) {
        Py_VISIT(source.ptr());
        return 0;
    }
    void Clear() { source = py::none(); }
};

template <typename Member>
void CouplingScalar(py::class_<CouplingObject, EffectObject>& cls, const char* name, Member member,
                    double (*check)(double, const char*), const char* doc) {
    cls.def_property(
        name, [member](const CouplingObject& self) { return self.coupling().*member; },
        [member, check, name](CouplingObject& self, double value) {
            const double checked = check(value, name);
            self.Change([&](Servo::Coupling& coupling) { coupling.*member = checked; });
        },
        doc);
}

constexpr const char* kCompiledDoc =
    R"(A force law of your own, compiled, called by the loop's thread every cycle.

law is the address of a C function
    void law(const double* input, const double* parameters, double* force)
(the header Trevu/HardwareAPI/Servo/ForceLaw.h): a ctypes function of a
shared library, a numba cfunc (its address is taken), a cffi function
pointer, or the address as an int. input holds 16 doubles: time (s since
start), position x, y, z (m), velocity x, y, z (m/s), the handle's
orientation quaternion (4), its buttons (a bit set), has_handle (1 or 0: 0
and the handle's fields 0 when no handle is read), the loop's period (s),
then zeros. parameters holds 16 doubles: the parameters set here, the rest
0, published whole between two cycles. force (3 doubles, N) starts at zero.
The force is limited and checked as every effect's. The law runs without the
interpreter lock and must never take it: a ctypes callback made from a Python
function is refused with TypeError. It must return quickly, allocate nothing
and take no lock. The law object given is kept (keeping its library loaded).)";

constexpr const char* kCouplingDoc = R"(Couples the arm to the arm of another ServoLoop in this process.

A spring-damper towards the other arm, mapped into this arm's workspace:
target = scale*x_other + offset; force = -stiffness*(x - target)
- damping*(v - scale*v_other). The other arm's position and velocity are read
by this loop's thread in every cycle, without locks, from the other loop's
latest cycle (at most one of its cycles old). No force before the other loop's
first cycle, nor once it has stopped. The effect keeps the other loop alive.)";

}  // namespace

void RegisterCompiledEffects(py::module_& effects) {
    py::class_<CompiledEffectObject, EffectObject> compiled(effects, "CompiledEffect", kCompiledDoc);
    compiled.def(py::init([](py::object law, const std::vector<double>& parameters) {
                     const std::uintptr_t address = LawAddress(law);
                     return new CompiledEffectObject(std::move(law), address, LawParameters(parameters));
                 }),
                 py::arg("law"), py::arg("parameters") = std::vector<double>{});
    compiled.def_property(
        "parameters",
        [](const CompiledEffectObject& self) {
            py::list values;
            for (std::size_t i = 0; i < self.count; ++i) values.append(self.compiled().parameters[i]);
            return values;
        },
        [](CompiledEffectObject& self, const std::vector<double>& values) {
            self.SetParameters(LawParameters(values));
        },
        "Up to 16 values handed to the law; set them all at once.");
    compiled.def_property_readonly(
        "law", [](const CompiledEffectObject& self) { return self.law; }, "The law as it was given.");
    compiled.def_property_readonly(
        "address",
        [](const CompiledEffectObject& self) {
            return reinterpret_cast<std::uintptr_t>(self.compiled().law);
        },
        "The law's machine address.");

    py::class_<CouplingObject, EffectObject> coupling(effects, "Coupling", kCouplingDoc,
                                                      py::custom_type_setup(Collectable<CouplingObject>));
    coupling.def(py::init([](py::object source, double stiffness, double damping, double scale,
                             const std::vector<double>& offset) {
                     std::shared_ptr<Servo::ServoLoop> native = NativeLoop(source, "source");
                     Servo::Coupling value{&native->CycleSnapshot(), NonNegative(stiffness, "stiffness"),
                                           NonNegative(damping, "damping"), Finite(scale, "scale"),
                                           FiniteVector(offset, "offset")};
                     return new CouplingObject(std::move(source), std::move(native), value);
                 }),
                 py::arg("source"), py::arg("stiffness"), py::arg("damping") = 0.0, py::arg("scale") = 1.0,
                 py::arg("offset") = std::vector<double>{0.0, 0.0, 0.0});
    coupling.def_property_readonly(
        "source", [](const CouplingObject& self) { return self.source; },
        "The ServoLoop whose arm this one follows.");
    CouplingScalar(coupling, "stiffness", &Servo::Coupling::stiffness, NonNegative, "N/m.");
    CouplingScalar(coupling, "damping", &Servo::Coupling::damping, NonNegative,
                   "N*s/m, on the difference of the velocities.");
    CouplingScalar(coupling, "scale", &Servo::Coupling::scale, Finite,
                   "From the other arm's workspace to this one's.");
    coupling.def_property(
        "offset", [](const CouplingObject& self) { return ToList(self.coupling().offset); },
        [](CouplingObject& self, const std::vector<double>& values) {
            const Vector3 checked = FiniteVector(values, "offset");
            self.Change([&](Servo::Coupling& value) { value.offset = checked; });
        },
        "Added to the other arm's scaled position (m).");
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
