// DeviceWorker: the thread, wake-up, claim and error of a device's worker.
#include "DeviceWorker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "RealtimeThread.h"
#include "Trevu/HardwareAPI/Servo/SignalGuard.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

DeviceWorker::DeviceWorker(const char* wake_error) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error(wake_error);
}

DeviceWorker::~DeviceWorker() { ::close(wake_fd_); }

void DeviceWorker::Begin(IO::SerialStream* stream, const char* already_running, const char* not_open,
                         const char* claim_error) {
    if (Running()) throw std::runtime_error(already_running);
    // A thread that stopped on its own has ended; collect it.
    if (thread_.joinable()) thread_.join();
    if (stream == nullptr || !stream->IsOpen()) throw std::runtime_error(not_open);
    if (claim_error == nullptr) {
        claim_.emplace(*stream);  // throws when another worker drives the port
    } else {
        try {
            claim_.emplace(*stream);
        } catch (const std::runtime_error&) {
            throw std::runtime_error(claim_error);
        }
    }
    failed_.store(false, std::memory_order_relaxed);
    error_[0] = '\0';
    error_written_ = false;
    stop_requested_.store(false, std::memory_order_relaxed);
    realtime_.store(false, std::memory_order_relaxed);
}

void DeviceWorker::Launch(bool realtime, int priority, std::function<void()> body) {
    owner_pid_ = static_cast<int>(::getpid());
    running_.store(true, std::memory_order_release);
    try {
        // The thread inherits a mask that leaves Ctrl-C and the like to
        // other threads.
        RealtimeThread::AsyncSignalsBlocked blocked;
        thread_ = std::thread([this, realtime, priority, body = std::move(body)] {
            // A stack overflow on this thread still reaches the signal guard.
            SignalGuard::ProvideAlternateStack();
            if (realtime) realtime_.store(RealtimeThread::RaisePriority(priority), std::memory_order_relaxed);
            // A Stop of an earlier run may have left the wake-up readable.
            DrainWake();
            body();
            Finish();
        });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        claim_.reset();
        throw;
    }
}

void DeviceWorker::Stop() {
    if (thread_.joinable() && owner_pid_ != static_cast<int>(::getpid())) {
        // A child made by fork: the thread is the parent's, and so is the
        // wake-up (shared with it). The thread's handle is dropped unjoined;
        // the parent's worker goes on.
        new (&thread_) std::thread();
        // The claim's lock and exclusive mode belong to the open port, which
        // is shared with the parent: releasing them here would release the
        // parent's. The claim is dropped without a word.
        new (&claim_) std::optional<IO::PortClaim>();
        running_.store(false, std::memory_order_release);
        return;
    }
    stop_requested_.store(true, std::memory_order_release);
    if (thread_.joinable()) {
        // Ends a wait that may never end otherwise; the thread empties the
        // descriptor again when it next starts.
        const std::uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0) {
            // Already readable (the counter is full): the wait ends all the same.
        }
        thread_.join();
    }
}

std::string DeviceWorker::Error() const {
    if (!failed_.load(std::memory_order_acquire)) return std::string();
    return std::string(error_);
}

bool DeviceWorker::StopWoke() {
    if (StopRequested()) return true;
    DrainWake();
    // Stop raises the stop request before it writes: a wake-up of Stop's
    // emptied here shows now.
    return StopRequested();
}

void DeviceWorker::DrainWake() {
    std::uint64_t wakes = 0;
    while (::read(wake_fd_, &wakes, sizeof wakes) > 0) {
    }
}

void DeviceWorker::Fail(const char* format, ...) {
    // Published by Finish, once the way out has been added to it.
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(error_, sizeof error_, format, arguments);
    va_end(arguments);
    error_written_ = true;
}

void DeviceWorker::AppendToError(const char* format, ...) {
    if (!error_written_) return;
    const std::size_t used = std::strlen(error_);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(error_ + used, sizeof error_ - used, format, arguments);
    va_end(arguments);
}

void DeviceWorker::Finish() {
    if (error_written_) {
        error_written_ = false;
        failed_.store(true, std::memory_order_release);
    }
    claim_.reset();
    running_.store(false, std::memory_order_release);
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
