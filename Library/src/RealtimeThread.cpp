// RealtimeThread: priority, the CPU-latency request and the signal mask of
// the servo loop's thread.
#include "RealtimeThread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {
namespace RealtimeThread {

// Tries SCHED_FIFO at `wanted` first. On failure it retries only when the RLIMIT_RTPRIO soft limit
// is between 1 and wanted-1. For example, wanted 80 with a limit of 50 retries at 50, while a
// limit of 80 or more returns false.
bool RaisePriority(int wanted) {
    sched_param priority{};
    priority.sched_priority = wanted;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0) return true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur < 1) return false;
    if (limit.rlim_cur >= static_cast<rlim_t>(wanted)) return false;
    priority.sched_priority = static_cast<int>(limit.rlim_cur);
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
}

int HoldCpuLatency() {
    // Writing 0 microseconds asks the kernel to keep the CPU out of deep idle states for as long
    // as this fd stays open. The caller owns the returned fd and must close it to end the request.
    const int fd = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const std::int32_t microseconds = 0;
    if (::write(fd, &microseconds, sizeof microseconds) != static_cast<ssize_t>(sizeof microseconds)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

AsyncSignalsBlocked::AsyncSignalsBlocked() {
    sigset_t blocked;
    ::sigfillset(&blocked);
    // Synchronous fault signals stay deliverable; blocking them would not defer a fault raised by
    // this thread.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        ::sigdelset(&blocked, fault);
    ::pthread_sigmask(SIG_SETMASK, &blocked, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace RealtimeThread
}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
