// The collector's hooks for a class whose native object holds Python objects
// (a callback, its thread, effects): without them the collector cannot see
// those references, and an object caught in a cycle with its own callback
// would never be collected, nor let go of its device.
//
// Object provides int Traverse(visitproc, void*), which visits each Python
// object it holds, and void Clear(), which drops those that can close a cycle.
// Registered with py::custom_type_setup(Collectable<Object>).
#pragma once

#include <pybind11/pybind11.h>

namespace Trevu {
namespace HardwareAPI {
namespace Python {

// The native object of `self`, or nullptr before __init__ made it.
template <typename Object>
Object* ConstructedObject(PyObject* self) {
    pybind11::detail::value_and_holder holder =
        reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder(nullptr, false);
    if (!holder || !holder.holder_constructed()) return nullptr;
    return holder.value_ptr<Object>();
}

template <typename Object>
void Collectable(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        Object* object = ConstructedObject<Object>(self);
        if (object != nullptr) return object->Traverse(visit, arg);
        return 0;
    };
    type->tp_clear = [](PyObject* self) {
        Object* object = ConstructedObject<Object>(self);
        if (object != nullptr) object->Clear();
        return 0;
    };
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
