// The installed interrupt check and the per-thread record of an interruption.
#include "Trevu/HardwareAPI/Interrupt.h"

#include <atomic>

namespace Trevu {
namespace HardwareAPI {
namespace Interrupt {

namespace {
std::atomic<Check> installed_check{nullptr};
// Initial-exec: the module is loaded with dlopen, and the default model would
// reach these through __tls_get_addr, whose dynamic TLS blocks confuse
// LeakSanitizer's thread scan (it crashed in the sanitized test pass).
__attribute__((tls_model("initial-exec"))) thread_local bool requested = false;
__attribute__((tls_model("initial-exec"))) thread_local const std::atomic<bool>* linked = nullptr;
}  // namespace

void SetCheck(Check check) { installed_check.store(check); }

bool Requested() {
    if (!requested && linked != nullptr && linked->load(std::memory_order_relaxed)) requested = true;
    return requested;
}

Link::Link(const std::atomic<bool>* cancelled) { linked = cancelled; }

Link::~Link() { linked = nullptr; }

void Clear() { requested = false; }

bool Poll::Interrupted() {
    if (Requested()) return true;
    const Check check = installed_check.load(std::memory_order_relaxed);
    if (check == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(kCheckPeriodMs);
    if (!started_) {
        started_ = true;
        next_check_ = now + period;
        return false;
    }
    if (now < next_check_) return false;
    next_check_ = now + period;
    if (!check()) return false;
    requested = true;
    return true;
}

}  // namespace Interrupt
}  // namespace HardwareAPI
}  // namespace Trevu
