// DeviceSearch: one thread per port, one deadline for all, outcomes handed to
// the owner in the order the ports settle.
#include "Trevu/HardwareAPI/Discovery/DeviceSearch.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace Trevu {
namespace HardwareAPI {
namespace Discovery {

namespace {

// The ports that a probe, of any search, has open. A probe left running by
// an earlier search still owns its port: a new probe of that port waits for
// it, or gives up at its own deadline.
class PortGate {
public:
    bool Acquire(const std::string& port, DeviceSearch::Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!released_.wait_until(lock, deadline, [&] { return busy_.count(port) == 0; })) {
            return false;
        }
        busy_.insert(port);
        return true;
    }

    void Release(const std::string& port) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_.erase(port);
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> busy_;
};

// Never destroyed: a probe thread may still run while the process exits.
PortGate& Gate() {
    static PortGate* const gate = new PortGate;
    return *gate;
}

}  // namespace

struct DeviceSearch::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point deadline;
    std::vector<std::string> ports;  // per probe slot
    std::vector<bool> settled;       // per probe slot, by a result or the deadline
    std::deque<PortOutcome> unreported;

    void Settle(std::size_t slot, std::optional<FoundDevice> device) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (settled[slot]) return;  // the deadline came first
            settled[slot] = true;
            unreported.push_back({ports[slot], std::move(device)});
        }
        changed.notify_all();
    }
};

namespace {

void Probe(std::shared_ptr<DeviceSearch::Shared> shared, std::size_t slot, PortDetails port, DeviceKind kind,
           float reply_timeout) {
    std::optional<FoundDevice> device;
    if (Gate().Acquire(port.device, shared->deadline)) {
        FoundDevice found;
        found.kind = kind;
        const bool answered = kind == DeviceKind::Arm
                                  ? ProbeArm(port.device.c_str(), reply_timeout, true, found.arm)
                                  : ProbeHandleDetails(port.device.c_str(), reply_timeout, found.handle);
        Gate().Release(port.device);
        if (answered) {
            found.port = std::move(port);
            device = std::move(found);
        }
    }
    shared->Settle(slot, std::move(device));
}

}  // namespace

DeviceSearch::DeviceSearch(std::vector<PortDetails> ports, bool arms, bool handles, double timeout)
    : shared_(std::make_shared<Shared>()) {
    shared_->deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    std::vector<std::pair<PortDetails, DeviceKind>> plan;
    for (PortDetails& port : ports) {
        if (port.kind == PortKind::ACM && arms) {
            plan.emplace_back(std::move(port), DeviceKind::Arm);
        } else if (handles) {
            plan.emplace_back(std::move(port), DeviceKind::Handle);
        }
    }
    shared_->ports.reserve(plan.size());
    for (const auto& entry : plan) shared_->ports.push_back(entry.first.device);
    shared_->settled.assign(plan.size(), false);
    probed_ = plan.size();
    // Reply waits count whole seconds (a wait of T ends more than floor(T)
    // seconds after it began): rounded up, none ends before the deadline.
    const float reply_timeout = static_cast<float>(std::ceil(timeout));
    for (std::size_t slot = 0; slot < plan.size(); ++slot) {
        std::thread(Probe, shared_, slot, std::move(plan[slot].first), plan[slot].second, reply_timeout)
            .detach();
    }
}

DeviceSearch::~DeviceSearch() = default;

bool DeviceSearch::WaitNext(PortOutcome& outcome, Clock::time_point until) {
    Shared& shared = *shared_;
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (;;) {
        if (!shared.unreported.empty()) {
            outcome = std::move(shared.unreported.front());
            shared.unreported.pop_front();
            ++reported_;
            return true;
        }
        if (reported_ == probed_) return false;
        const Clock::time_point now = Clock::now();
        if (now >= shared.deadline) {
            for (std::size_t slot = 0; slot < shared.settled.size(); ++slot) {
                if (shared.settled[slot]) continue;
                shared.settled[slot] = true;
                shared.unreported.push_back({shared.ports[slot], std::nullopt});
            }
            continue;
        }
        if (now >= until) return false;
        shared.changed.wait_until(lock, std::min(until, shared.deadline));
    }
}

}  // namespace Discovery
}  // namespace HardwareAPI
}  // namespace Trevu
