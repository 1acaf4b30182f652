// The Python class RemoteLink (RemoteBinding.cpp), which ServoLoop's
// remote= argument takes (ServoLoopBinding.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "Trevu/HardwareAPI/Servo/RemoteLink.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

void RegisterRemote(pybind11::module_& module);

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
