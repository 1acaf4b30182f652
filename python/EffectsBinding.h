// EffectObject, the Python face of one effect that the effect classes
// (EffectsBinding.cpp) and the loop object (LoopObject.h) share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "Trevu/HardwareAPI/Servo/Effects.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace py = pybind11;

class LoopObject;

// The Python face of one effect: its parameters, and the loops it is added
// to, each of which republishes its whole parameter set on every change.
struct EffectObject {
    explicit EffectObject(Servo::Effect effect) : effect(effect) {}
    virtual ~EffectObject() = default;
    Servo::Effect effect;
    // The handle button (bit 0 to 2) that must be held for the effect to
    // act; Servo::Parameters::kNoClutch: always on.
    int button = Servo::Parameters::kNoClutch;
    std::vector<LoopObject*> loops;
    // Republishes the effects of every loop this one is added to
    // (ServoLoopBinding.cpp).
    void Changed();
};

// The native loop of a TrevuHardwareAPI.ServoLoop (ServoLoopBinding.cpp);
// TypeError naming `name` for anything else.
std::shared_ptr<Servo::ServoLoop> NativeLoop(py::handle loop, const char* name);

// The effects that reach outside the effect: a compiled force law, a
// coupling to another loop (CompiledEffectBinding.cpp).
void RegisterCompiledEffects(py::module_& effects);
// A triangle mesh touched through a proxy (MeshBinding.cpp).
void RegisterMesh(py::module_& effects);

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
