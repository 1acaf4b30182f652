// DeviceWorker: the life cycle that every real-time worker of one device
// shares (the servo loop, the handle reader): its thread, started with the
// asynchronous signals blocked and raised to SCHED_FIFO where the process may;
// the wake-up (an eventfd) that lets Stop cut a wait short; the claim of the
// device for as long as the thread runs; and the error it stopped on.
//
// Who touches what:
// - The controlling thread calls Begin, Launch and Stop under control(),
//   which the owner also takes for its own settings that the thread reads.
// - The worker thread runs the owner's body, and alone calls Fail,
//   AppendToError, StopWoke and (through Launch's wrapper) Finish. It takes
//   no lock and allocates nothing.
// - Any thread reads Running, StopRequested, Realtime and Error.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Trevu/HardwareAPI/IO/PortClaim.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

class DeviceWorker {
public:
    // `wake_error`: the text of the std::runtime_error thrown when the
    // wake-up descriptor cannot be made.
    explicit DeviceWorker(const char* wake_error);
    // The owner stops the worker first (its destructor calls its Stop).
    ~DeviceWorker();
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    // Start and Stop, and the owner's settings that the thread reads.
    std::mutex& control() { return control_mutex_; }

    // The first half of a start, under control(): throws
    // std::runtime_error(already_running) while the thread runs, collects a
    // thread that ended on its own, checks that the stream's port is open
    // (std::runtime_error(not_open)) and claims its device (PortClaim's
    // error, or std::runtime_error(claim_error) when one is given). Clears
    // the error and the stop request. Nothing runs yet.
    void Begin(IO::SerialStream* stream, const char* already_running, const char* not_open,
               const char* claim_error);
    // The second half, under control(): Running() turns true and the thread
    // starts, with the asynchronous signals blocked. It gets an alternate
    // signal stack, takes SCHED_FIFO at `priority` when `realtime` (see
    // Realtime), empties the wake-up, runs `body`, then Finish. When the
    // thread cannot start, the claim goes and the exception passes on.
    void Launch(bool realtime, int priority, std::function<void()> body);
    // Undoes Begin when the owner gives up between Begin and Launch.
    void Abandon() { claim_.reset(); }
    // Under control(): raises the stop request, wakes the thread and waits
    // for it. In a child made by fork (which shares the wake-up and the
    // port with the parent's thread) it only lets go of the parent's thread
    // and claim, unjoined and unreleased. Harmless when stopped.
    void Stop();

    bool Running() const { return running_.load(std::memory_order_acquire); }
    bool StopRequested() const { return stop_requested_.load(std::memory_order_acquire); }
    // The thread runs at SCHED_FIFO priority.
    bool Realtime() const { return realtime_.load(std::memory_order_relaxed); }
    // Why the thread stopped on its own; empty otherwise.
    std::string Error() const;

    // The worker thread's.
    int WakeDescriptor() const { return wake_fd_; }
    // True when a wake-up is Stop's; one that is not (a forked child's
    // write to the shared descriptor) is emptied.
    bool StopWoke();
    // The error this run stops on, published once the thread ends.
    void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Adds to a failure's text written by Fail (nothing without one).
    void AppendToError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool ErrorWritten() const { return error_written_; }

private:
    void DrainWake();
    // Every run's way out: the error published, the claim let go of,
    // Running() false.
    void Finish();

    int wake_fd_ = -1;
    std::thread thread_;
    // The process that started the thread: a child made by fork shares the
    // wake-up descriptor but has no thread.
    int owner_pid_ = 0;
    std::mutex control_mutex_;
    // The device, from Begin until the thread ends (or the start fails).
    std::optional<IO::PortClaim> claim_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> realtime_{false};
    std::atomic<bool> failed_{false};
    char error_[320] = {};        // the thread's until failed_ is set, then the readers'
    bool error_written_ = false;  // the thread's: error_ holds this run's failure
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
