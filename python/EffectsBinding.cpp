// The Python submodule effects: the effect classes over Servo's effect
// structs, their checked properties and their repr.
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Bindings.h"
#include "Conversions.h"
#include "EffectsBinding.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

using Servo::Vector3;

// Typed view of an EffectObject whose effect variant holds a T. parameters() reads that
// alternative, and Change edits a copy, then stores the whole struct back in one assignment before
// calling Changed(), so the loop sees the new parameters whole.
template <typename T>
struct EffectOf : EffectObject {
    explicit EffectOf(const T& parameters) : EffectObject(parameters) {}
    const T& parameters() const { return std::get<T>(effect); }
    template <typename Edit>
    void Change(Edit&& edit) {
        T edited = parameters();
        edit(edited);
        effect = edited;
        Changed();
    }
};

// Deriving from EffectObject gives each effect the base Effect's repr and button property, and
// makes isinstance(x, Effect) true.
template <typename T>
using EffectClass = py::class_<EffectOf<T>, EffectObject>;

// The setter runs check with the property's name before Change. A rejected value raises with that
// name and leaves the parameters untouched, with Changed() never called.
template <typename T>
void VectorProperty(EffectClass<T>& cls, const char* name, Vector3 T::*member,
                    Vector3 (*check)(const std::vector<double>&, const char*), const char* doc) {
    cls.def_property(
        name, [member](const EffectOf<T>& self) { return ToList(self.parameters().*member); },
        [member, check, name](EffectOf<T>& self, const std::vector<double>& values) {
            const Vector3 checked = check(values, name);
            self.Change([&](T& parameters) { parameters.*member = checked; });
        },
        doc);
}

// Same order as VectorProperty: check first, so an invalid scalar never reaches the effect.
template <typename T>
void ScalarProperty(EffectClass<T>& cls, const char* name, double T::*member,
                    double (*check)(double, const char*), const char* doc) {
    cls.def_property(
        name, [member](const EffectOf<T>& self) { return self.parameters().*member; },
        [member, check, name](EffectOf<T>& self, double value) {
            const double checked = check(value, name);
            self.Change([&](T& parameters) { parameters.*member = checked; });
        },
        doc);
}

// The detents' points: at most Servo::kMaxDetents of three finite values each.
void CheckedPoints(const std::vector<std::vector<double>>& values, Servo::Detents& detents) {
    // An over-long list is rejected before any point is parsed.
    if (values.size() > Servo::kMaxDetents) {
        throw py::value_error("points holds at most " + std::to_string(Servo::kMaxDetents) + " points");
    }
    // Works on a copy, so a bad point leaves detents as it was. The points are cleared first, so
    // slots past count hold zeros: three values fill points[0] to points[2], set count 3, and the
    // rest stay zero.
    Servo::Detents checked = detents;
    checked.points = {};
    for (std::size_t i = 0; i < values.size(); ++i) checked.points[i] = FiniteVector(values[i], "points");
    checked.count = values.size();
    detents = checked;
}

// Any bool is valid, so no check runs before Change.
template <typename T>
void FlagProperty(EffectClass<T>& cls, const char* name, bool T::*member, const char* doc) {
    cls.def_property(
        name, [member](const EffectOf<T>& self) { return self.parameters().*member; },
        [member](EffectOf<T>& self, bool value) {
            self.Change([&](T& parameters) { parameters.*member = value; });
        },
        doc);
}

// Unlike NonNegative, this lets zero and negative factors through; a negative scale mirrors the
// remote arm.
double FiniteScale(double value) {
    if (!std::isfinite(value)) throw py::value_error("scale must be finite");
    return value;
}

// The name must match exactly, case included: "Time_domain" is rejected.
Servo::Passivity PassivityNamed(const std::string& name) {
    if (name == "time_domain") return Servo::Passivity::kTimeDomain;
    if (name == "none") return Servo::Passivity::kNone;
    throw py::value_error("passivity must be \"time_domain\" or \"none\"");
}

}  // namespace

void RegisterEffects(py::module_& module) {
    py::module_ effects =
        module.def_submodule("effects",
                             "Haptic effects for ServoLoop. Units: m, m/s, N; stiffness N/m, damping N*s/m.");
    // So that `import TrevuHardwareAPI.effects` and `from ... import` work too.
    py::module_::import("sys").attr("modules")["TrevuHardwareAPI.effects"] = effects;

    // Effect has no constructor of its own; its objects come from the subclasses below.
    py::class_<EffectObject>(effects, "Effect",
                             "Base of the effects. Changing a parameter of an added effect "
                             "reaches the loop whole before its next cycle.")
        // Spring(point=[0.0, 0.0, 0.0], stiffness=100.0, damping=0.0): every property.
        .def("__repr__", [](py::object self) {
            // Reads only the concrete type's own __dict__. A Spring's repr therefore lists its own
            // properties in definition order, not the button property inherited from Effect. A
            // Python subclass would show only the properties it defines itself.
            py::object type = py::type::of(self);
            std::string text = type.attr("__name__").cast<std::string>() + "(";
            const char* separator = "";
            for (auto item : type.attr("__dict__").cast<py::dict>()) {
                // Methods, __init__ and other non-property entries of the dict are skipped.
                if (!py::isinstance(item.second, py::module_::import("builtins").attr("property"))) continue;
                const std::string name = item.first.cast<std::string>();
                text += separator + name + "=" + py::repr(self.attr(name.c_str())).cast<std::string>();
                separator = ", ";
            }
            return text + ")";
        });

    // The clutch belongs to the wrapper common to every effect, not to the
    // effect structs.
    auto effect_class = py::reinterpret_borrow<py::class_<EffectObject>>(effects.attr("Effect"));
    effect_class.def_property(
        "button",
        [](const EffectObject& self) -> std::optional<int> {
            // The kNoClutch sentinel appears as None in Python, and None is stored back as
            // kNoClutch.
            if (self.button == Servo::Parameters::kNoClutch) return std::nullopt;
            return self.button;
        },
        [](EffectObject& self, std::optional<int> button) {
            // A bit number must be from 0 to kHandleButtons - 1; None is always accepted.
            if (button && (*button < 0 || *button >= Servo::kHandleButtons)) {
                throw py::value_error("button must be None or a button's bit number, 0 to " +
                                      std::to_string(Servo::kHandleButtons - 1));
            }
            // Changed() runs even when the button stays the same.
            self.button = button.value_or(Servo::Parameters::kNoClutch);
            self.Changed();
        },
        "None: the effect always acts. k: it acts only while handle button k (bit k of the "
        "buttons of the loop's HandleReader) is held, switched between two cycles.");

    using Servo::Spring;
    EffectClass<Spring> spring(effects, "Spring",
                               "Pulls towards a point: -stiffness*(x - point) - damping*v.");
    // The checks run in argument order and the first failure raises, so the object is created only
    // once every value has passed. pybind11 takes ownership of the new object.
    spring.def(py::init([](const std::vector<double>& point, double stiffness, double damping) {
                   return new EffectOf<Spring>(Spring{FiniteVector(point, "point"),
                                                      NonNegative(stiffness, "stiffness"),
                                                      NonNegative(damping, "damping")});
               }),
               py::arg("point"), py::arg("stiffness"), py::arg("damping") = 0.0);
    VectorProperty(spring, "point", &Spring::point, FiniteVector, "The anchor (m).");
    ScalarProperty(spring, "stiffness", &Spring::stiffness, NonNegative, "N/m.");
    ScalarProperty(spring, "damping", &Spring::damping, NonNegative, "N*s/m.");

    using Servo::Damper;
    EffectClass<Damper> damper(effects, "Damper", "Resists motion everywhere: -damping*v.");
    damper.def(py::init([](double damping) {
                   return new EffectOf<Damper>(Damper{NonNegative(damping, "damping")});
               }),
               py::arg("damping"));
    ScalarProperty(damper, "damping", &Damper::damping, NonNegative, "N*s/m.");

    using Servo::Viscosity;
    EffectClass<Viscosity> viscosity(
        effects, "Viscosity", "A viscous field filling a ball: -viscosity*v inside it, nothing outside.");
    // The Python argument "viscosity" fills the struct's viscosity field, and its error messages
    // name it that way.
    viscosity.def(py::init([](const std::vector<double>& center, double radius, double value) {
                      return new EffectOf<Viscosity>(Viscosity{FiniteVector(center, "center"),
                                                               NonNegative(radius, "radius"),
                                                               NonNegative(value, "viscosity")});
                  }),
                  py::arg("center"), py::arg("radius"), py::arg("viscosity"));
    VectorProperty(viscosity, "center", &Viscosity::center, FiniteVector, "The ball's centre (m).");
    ScalarProperty(viscosity, "radius", &Viscosity::radius, NonNegative, "The ball's radius (m).");
    ScalarProperty(viscosity, "viscosity", &Viscosity::viscosity, NonNegative, "N*s/m.");

    using Servo::ConstantForce;
    EffectClass<ConstantForce> constant(effects, "ConstantForce", "The same force in every cycle.");
    constant.def(py::init([](const std::vector<double>& force) {
                     return new EffectOf<ConstantForce>(ConstantForce{FiniteVector(force, "force")});
                 }),
                 py::arg("force"));
    VectorProperty(constant, "force", &ConstantForce::force, FiniteVector, "N.");

    using Servo::Plane;
    EffectClass<Plane> plane(effects, "Plane",
                             "A wall: the side of `point` opposite to `normal` is solid. A one-sided "
                             "spring-damper along the normal that pushes and never pulls.");
    plane.def(py::init([](const std::vector<double>& point, const std::vector<double>& normal,
                          double stiffness, double damping) {
                  // The normal is checked by Direction, not FiniteVector; the point, stiffness and
                  // damping get the checks used everywhere else.
                  return new EffectOf<Plane>(Plane{FiniteVector(point, "point"), Direction(normal, "normal"),
                                                   NonNegative(stiffness, "stiffness"),
                                                   NonNegative(damping, "damping")});
              }),
              py::arg("point"), py::arg("normal"), py::arg("stiffness"), py::arg("damping") = 0.0);
    VectorProperty(plane, "point", &Plane::point, FiniteVector, "A point of the surface (m).");
    VectorProperty(plane, "normal", &Plane::normal, Direction, "Points out of the solid side; any length.");
    ScalarProperty(plane, "stiffness", &Plane::stiffness, NonNegative, "N/m.");
    ScalarProperty(plane, "damping", &Plane::damping, NonNegative, "N*s/m.");

    using Servo::Sphere;
    EffectClass<Sphere> sphere(effects, "Sphere",
                               "A ball: solid (pushes the arm out), or with inside=True a shell that "
                               "keeps the arm in. Pushes, never pulls.");
    sphere.def(py::init([](const std::vector<double>& center, double radius, double stiffness, double damping,
                           bool inside) {
                   return new EffectOf<Sphere>(
                       Sphere{FiniteVector(center, "center"), NonNegative(radius, "radius"),
                              NonNegative(stiffness, "stiffness"), NonNegative(damping, "damping"), inside});
               }),
               py::arg("center"), py::arg("radius"), py::arg("stiffness"), py::arg("damping") = 0.0,
               py::arg("inside") = false);
    VectorProperty(sphere, "center", &Sphere::center, FiniteVector, "m.");
    ScalarProperty(sphere, "radius", &Sphere::radius, NonNegative, "m.");
    ScalarProperty(sphere, "stiffness", &Sphere::stiffness, NonNegative, "N/m.");
    ScalarProperty(sphere, "damping", &Sphere::damping, NonNegative, "N*s/m.");
    FlagProperty(sphere, "inside", &Sphere::inside, "True: the arm is kept inside the ball.");

    using Servo::Box;
    EffectClass<Box> box(effects, "Box",
                         "An axis-aligned box of edge lengths `size`: solid (pushes the arm out "
                         "through the nearest face), or with inside=True a cage of six walls.");
    box.def(py::init([](const std::vector<double>& center, const std::vector<double>& size, double stiffness,
                        double damping, bool inside) {
                // The edge lengths go through Extent, while the centre only has to be finite.
                return new EffectOf<Box>(Box{FiniteVector(center, "center"), Extent(size, "size"),
                                             NonNegative(stiffness, "stiffness"),
                                             NonNegative(damping, "damping"), inside});
            }),
            py::arg("center"), py::arg("size"), py::arg("stiffness"), py::arg("damping") = 0.0,
            py::arg("inside") = false);
    VectorProperty(box, "center", &Box::center, FiniteVector, "m.");
    VectorProperty(box, "size", &Box::size, Extent, "Edge lengths along x, y, z (m).");
    ScalarProperty(box, "stiffness", &Box::stiffness, NonNegative, "N/m.");
    ScalarProperty(box, "damping", &Box::damping, NonNegative, "N*s/m.");
    FlagProperty(box, "inside", &Box::inside, "True: the arm is kept inside the box.");

    using Servo::Friction;
    EffectClass<Friction> friction(
        effects, "Friction",
        "Coulomb and viscous friction with a stick spring: the arm drags an anchor w on a spring of "
        "`stiffness` that slides once stretched past coulomb/stiffness; -stiffness*(x - w) - viscous*v. "
        "Sticks at rest without chatter.");
    // Stiffness must be Positive, because the slide threshold coulomb/stiffness divides by it. For
    // example, coulomb 2 N with the default 2000 N/m slides once stretched past 1 mm.
    friction.def(py::init([](double coulomb, double viscous, double stiffness) {
                     return new EffectOf<Friction>(Friction{NonNegative(coulomb, "coulomb"),
                                                            NonNegative(viscous, "viscous"),
                                                            Positive(stiffness, "stiffness")});
                 }),
                 py::arg("coulomb"), py::arg("viscous") = 0.0, py::arg("stiffness") = 2000.0);
    ScalarProperty(friction, "coulomb", &Friction::coulomb, NonNegative, "The sliding friction force (N).");
    ScalarProperty(friction, "viscous", &Friction::viscous, NonNegative, "N*s/m.");
    ScalarProperty(friction, "stiffness", &Friction::stiffness, Positive, "Of the stick spring (N/m).");

    using Servo::Inertia;
    EffectClass<Inertia> inertia(effects, "Inertia",
                                 "A virtual mass: -mass*a, the acceleration a from the measured velocity "
                                 "through a first-order low-pass filter at cutoff_hz.");
    inertia.def(py::init([](double mass, double cutoff_hz) {
                    // cutoff_hz must be Positive, while a mass of zero is allowed.
                    return new EffectOf<Inertia>(
                        Inertia{NonNegative(mass, "mass"), Positive(cutoff_hz, "cutoff_hz")});
                }),
                py::arg("mass"), py::arg("cutoff_hz") = 30.0);
    ScalarProperty(inertia, "mass", &Inertia::mass, NonNegative, "kg.");
    ScalarProperty(inertia, "cutoff_hz", &Inertia::cutoff_hz, Positive,
                   "Cut-off of the acceleration's low-pass filter (Hz).");

    using Servo::Detents;
    EffectClass<Detents> detents(
        effects, "Detents",
        "Snaps to points: towards the nearest point within `radius`, "
        "-(stiffness*d + damping*v)*(1 - (|d|/radius)**2)**2 with d = x - point; nothing farther out.");
    detents.def(py::init([](const std::vector<std::vector<double>>& points, double radius, double stiffness,
                            double damping) {
                    // The struct starts with no points and count 0, its scalars already checked;
                    // CheckedPoints then fills the points and the count.
                    Detents value{{},
                                  0,
                                  NonNegative(radius, "radius"),
                                  NonNegative(stiffness, "stiffness"),
                                  NonNegative(damping, "damping")};
                    CheckedPoints(points, value);
                    return new EffectOf<Detents>(value);
                }),
                py::arg("points"), py::arg("radius"), py::arg("stiffness"), py::arg("damping") = 0.0);
    detents.def_property(
        "points",
        [](const EffectOf<Detents>& self) {
            py::list points;
            // Only the first count slots are returned, not the whole array.
            for (std::size_t i = 0; i < self.parameters().count; ++i)
                points.append(ToList(self.parameters().points[i]));
            return points;
        },
        [](EffectOf<Detents>& self, const std::vector<std::vector<double>>& values) {
            // The whole list is checked on a copy and then assigned in one Change, so a list with
            // one bad point changes nothing.
            Detents checked = self.parameters();
            CheckedPoints(values, checked);
            self.Change([&](Detents& parameters) { parameters = checked; });
        },
        "The points (m), at most 8.");
    // The setter docstring above names 8; this assertion fails the build if kMaxDetents ever
    // differs from that.
    static_assert(Servo::kMaxDetents == 8, "the points' docstring names the limit");

    // The three Detents properties below are added after this call, so in the Detents repr they
    // follow points.
    RegisterCompiledEffects(effects);
    ScalarProperty(detents, "radius", &Detents::radius, NonNegative, "The capture radius (m).");
    ScalarProperty(detents, "stiffness", &Detents::stiffness, NonNegative, "N/m.");
    ScalarProperty(detents, "damping", &Detents::damping, NonNegative, "N*s/m, inside the capture radius.");

    using Servo::RemoteCoupling;
    EffectClass<RemoteCoupling> remote(
        effects, "RemoteCoupling",
        "Pulls the arm towards the latest state of a remote arm, which comes through the loop's "
        "RemoteLink (ServoLoop(..., remote=link)): -stiffness*(x - target) - damping*(v - target_v), "
        "target = scale*remote_position + offset, target_v = scale*remote_velocity. Only samples "
        "newer than the last applied one count; with none younger than max_age seconds the force "
        "fades to zero within 0.1 s. passivity \"time_domain\" (default) adds the damping that "
        "keeps the coupling passive under any network delay; \"none\" only observes. One per loop.");
    remote.def(py::init([](double stiffness, double damping, double scale, const std::vector<double>& offset,
                           double max_age, const std::string& passivity) {
                   // max_age must be Positive, scale only finite, and offset defaults to the
                   // origin.
                   return new EffectOf<RemoteCoupling>(
                       RemoteCoupling{NonNegative(stiffness, "stiffness"), NonNegative(damping, "damping"),
                                      FiniteScale(scale), FiniteVector(offset, "offset"),
                                      Positive(max_age, "max_age"), PassivityNamed(passivity)});
               }),
               py::arg("stiffness"), py::arg("damping") = 0.0, py::arg("scale") = 1.0,
               py::arg("offset") = std::vector<double>{0.0, 0.0, 0.0}, py::arg("max_age") = 0.1,
               py::arg("passivity") = "time_domain");
    ScalarProperty(remote, "stiffness", &RemoteCoupling::stiffness, NonNegative, "N/m.");
    ScalarProperty(remote, "damping", &RemoteCoupling::damping, NonNegative, "N*s/m.");
    // Written out by hand because FiniteScale takes no property name, so it does not fit the check
    // signature that ScalarProperty expects.
    remote.def_property(
        "scale", [](const EffectOf<RemoteCoupling>& self) { return self.parameters().scale; },
        [](EffectOf<RemoteCoupling>& self, double value) {
            const double checked = FiniteScale(value);
            self.Change([&](RemoteCoupling& parameters) { parameters.scale = checked; });
        },
        "Remote positions and velocities are multiplied by it (any finite value).");
    VectorProperty(remote, "offset", &RemoteCoupling::offset, FiniteVector,
                   "Added to the scaled remote position (m).");
    ScalarProperty(remote, "max_age", &RemoteCoupling::max_age, Positive,
                   "Seconds after the latest sample arrived before the force fades out.");
    remote.def_property(
        "passivity",
        [](const EffectOf<RemoteCoupling>& self) {
            // Any passivity other than kTimeDomain reads back as "none".
            return self.parameters().passivity == Servo::Passivity::kTimeDomain ? "time_domain" : "none";
        },
        [](EffectOf<RemoteCoupling>& self, const std::string& value) {
            // An unknown name raises before Change, so the effect keeps its current mode.
            const Servo::Passivity checked = PassivityNamed(value);
            self.Change([&](RemoteCoupling& parameters) { parameters.passivity = checked; });
        },
        "\"time_domain\" or \"none\".");

    // The mesh effects are registered into the same effects submodule.
    RegisterMesh(effects);
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
