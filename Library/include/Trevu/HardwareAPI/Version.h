// The library version, reported by get_cpp_version and print_cpp_version.
#pragma once

namespace Trevu {
namespace HardwareAPI {

constexpr const char* kLibraryVersion = "0.1.8";

}  // namespace HardwareAPI
}  // namespace Trevu
