// SignalGuard: the process-wide table of guarded ports, the handler that
// zeroes them, and the installation of that handler.
#include "Trevu/HardwareAPI/Servo/SignalGuard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "MonotonicClock.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

struct SignalGuard::Slot {
    std::atomic<int> fd{-1};  // -1: free
    std::atomic<bool> taken{false};
    std::atomic<bool> writing{false};  // the loop is inside a write
    std::atomic<int> handlers{0};      // handlers that are using fd right now
    std::atomic<long> writer_tid{0};   // the thread that writes (the loop's)
    std::uint8_t zero[kLongestRequest] = {};
    std::size_t zero_length = 0;
};

namespace {

constexpr std::size_t kSlots = 64;
// How long the handler waits for a write in flight to finish. A write of a
// few bytes to a port takes microseconds; the bound only matters for a loop
// thread that crashed inside its own write.
constexpr long kLongestWriteWaitNs = 20000000;

SignalGuard::Slot slots[kSlots];
std::atomic<bool> holding{false};

// The signals whose default action ends the process (SIGINT included, for
// programs without a handler of their own) or stops it. SIGTRAP stays with
// debuggers; SIGKILL and SIGSTOP cannot be caught.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGABRT, SIGBUS,  SIGFPE,
                           SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT,
                           SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
constexpr int kStopping[] = {SIGTSTP, SIGTTIN, SIGTTOU};

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool IsStopping(int signal_number) {
    for (int stopping : kStopping) {
        if (signal_number == stopping) return true;
    }
    return false;
}

// Writes every guarded port's zero-force request, after any write of its loop
// that is in flight, so that nothing the loop sends can follow the zero.
void ZeroEveryPort() {
    holding.store(true, std::memory_order_seq_cst);
    const long self = ThreadId();
    for (SignalGuard::Slot& slot : slots) {
        slot.handlers.fetch_add(1, std::memory_order_seq_cst);
        const int fd = slot.fd.load(std::memory_order_seq_cst);
        if (fd >= 0) {
            if (slot.writer_tid.load(std::memory_order_relaxed) != self) {
                const std::int64_t give_up = MonotonicClock::NowNs() + kLongestWriteWaitNs;
                while (slot.writing.load(std::memory_order_seq_cst) && MonotonicClock::NowNs() < give_up) {
                }
            }
            std::size_t sent = 0;
            while (sent < slot.zero_length) {
                const ssize_t count = ::write(fd, slot.zero + sent, slot.zero_length - sent);
                if (count > 0) {
                    sent += static_cast<std::size_t>(count);
                } else if (count < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;  // a port that takes nothing more: nothing else to do here
                }
            }
        }
        slot.handlers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void OnSignal(int signal_number);

void Install(int signal_number) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
}

void Reset(int signal_number) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

// The default action, now: the process ends (or stops, and this returns
// once it continues).
void RaiseDefault(int signal_number) {
    Reset(signal_number);
    sigset_t just_this;
    ::sigemptyset(&just_this);
    ::sigaddset(&just_this, signal_number);
    ::raise(signal_number);
    // Blocked while its handler runs: the raised signal acts once unblocked.
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
}

void OnSignal(int signal_number) {
    const int saved_errno = errno;
    ZeroEveryPort();
    RaiseDefault(signal_number);
    // Still here: a stop signal, and the process has continued (or a signal
    // whose default was made harmless meanwhile). Forces may come back.
    if (IsStopping(signal_number)) Install(signal_number);
    holding.store(false, std::memory_order_seq_cst);
    errno = saved_errno;
}

// The handlers, installed while guards live. Under installed_mutex.
std::mutex installed_mutex;
std::size_t guards = 0;
std::vector<int> installed;

bool HasDefaultDisposition(int signal_number) {
    struct sigaction current;
    if (::sigaction(signal_number, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

bool IsOurs(int signal_number) {
    struct sigaction current;
    if (::sigaction(signal_number, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == OnSignal;
}

void InstallAll() {
    std::vector<int> wanted(std::begin(kEnding), std::end(kEnding));
    wanted.insert(wanted.end(), std::begin(kStopping), std::end(kStopping));
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) wanted.push_back(number);
    for (int number : wanted) {
        if (!HasDefaultDisposition(number)) continue;
        Install(number);
        installed.push_back(number);
    }
}

void RestoreAll() {
    for (int number : installed) {
        if (IsOurs(number)) Reset(number);
    }
    installed.clear();
}

// A child made by fork (without exec) has none of the parent's loops.
void ForgetInChild() {
    for (SignalGuard::Slot& slot : slots) {
        slot.fd.store(-1, std::memory_order_relaxed);
        slot.taken.store(false, std::memory_order_relaxed);
        slot.writing.store(false, std::memory_order_relaxed);
        slot.handlers.store(0, std::memory_order_relaxed);
    }
    holding.store(false, std::memory_order_relaxed);
    new (&installed_mutex) std::mutex;
    guards = 0;
    installed.clear();
}

}  // namespace

SignalGuard::SignalGuard(int fd, const std::uint8_t* zero_request, std::size_t length) {
    if (fd < 0 || length == 0 || length > kLongestRequest) return;
    std::lock_guard<std::mutex> lock(installed_mutex);
    static const bool fork_hook = (::pthread_atfork(nullptr, nullptr, ForgetInChild), true);
    (void)fork_hook;
    for (Slot& slot : slots) {
        bool expected = false;
        if (!slot.taken.compare_exchange_strong(expected, true)) continue;
        std::memcpy(slot.zero, zero_request, length);
        slot.zero_length = length;
        slot.writing.store(false, std::memory_order_relaxed);
        slot.writer_tid.store(0, std::memory_order_relaxed);
        slot.fd.store(fd, std::memory_order_seq_cst);
        slot_ = &slot;
        break;
    }
    if (slot_ == nullptr) return;  // more loops than slots: the rest go unguarded
    if (guards++ == 0) InstallAll();
}

SignalGuard::~SignalGuard() {
    if (slot_ == nullptr) return;
    std::lock_guard<std::mutex> lock(installed_mutex);
    slot_->fd.store(-1, std::memory_order_seq_cst);
    // A handler that read the descriptor before it was withdrawn may still
    // write to it: wait for it, so that the port can be closed (and its
    // number reused) safely afterwards.
    while (slot_->handlers.load(std::memory_order_seq_cst) != 0) ::sched_yield();
    slot_->taken.store(false, std::memory_order_release);
    if (--guards == 0) RestoreAll();
}

bool SignalGuard::BeginWrite() {
    if (slot_ == nullptr) return !Holding();
    // One loop thread writes for the guard's whole life.
    if (slot_->writer_tid.load(std::memory_order_relaxed) == 0) {
        slot_->writer_tid.store(ThreadId(), std::memory_order_relaxed);
    }
    slot_->writing.store(true, std::memory_order_seq_cst);
    if (holding.load(std::memory_order_seq_cst)) {
        slot_->writing.store(false, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void SignalGuard::EndWrite() {
    if (slot_ != nullptr) slot_->writing.store(false, std::memory_order_seq_cst);
}

bool SignalGuard::Holding() { return holding.load(std::memory_order_seq_cst); }

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
