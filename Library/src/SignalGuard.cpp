// SignalGuard: the process-wide table of guarded ports, the handler that
// zeroes them and then hands the signal on, the installation of that handler,
// and the alternate signal stacks it runs on.
#include "Trevu/HardwareAPI/Servo/SignalGuard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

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

SignalGuard::Slot slots[kSlots];
// Handlers between their zero and their end: the forces are held at zero.
std::atomic<int> holders{0};
// A crash signal whose handler let the process go on: held at zero for good.
std::atomic<int> crashed{0};

// The signals of a crash: handled whatever handler was there before (a
// handler that dumps a traceback, a test runner's), which is then called in
// turn. A signal the program handles itself otherwise is left to it.
constexpr int kCrash[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// The other signals whose default action ends the process (SIGINT included,
// for programs without a handler of their own) or stops it. SIGKILL and
// SIGSTOP cannot be caught.
constexpr int kEnding[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                           SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
constexpr int kStopping[] = {SIGTSTP, SIGTTIN, SIGTTOU};

constexpr int kSignals = 65;  // numbers 1..64
// The disposition each handled signal had before the handler took it: what
// the handler calls after its zero. Written before the handler is installed
// over it, read by the handler without a lock.
struct sigaction previous[kSignals];

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool IsStopping(int signal_number) {
    return std::find(std::begin(kStopping), std::end(kStopping), signal_number) != std::end(kStopping);
}

bool IsCrash(int signal_number) {
    return std::find(std::begin(kCrash), std::end(kCrash), signal_number) != std::end(kCrash);
}

// Writes every guarded port's zero-force request after any write of its loop
// that is in flight. Why nothing the loop sends can follow the zero:
// `holders` is raised before `writing` is read here, and the loop raises
// `writing` before it reads `holders` (BeginWrite), all sequentially
// consistent, so either the loop sees the hold and does not write, or this
// sees the write and waits for its end (EndWrite) before the zero goes out.
// The wait has no time limit: the port is non-blocking, so a write in flight
// ends as soon as its thread runs again (a thread of the same process: a
// stopped process stops this one too). Only a write on this very thread (a
// crash inside it) is not waited for.
void ZeroEveryPort() {
    const long self = ThreadId();
    for (SignalGuard::Slot& slot : slots) {
        slot.handlers.fetch_add(1, std::memory_order_seq_cst);
        const int fd = slot.fd.load(std::memory_order_seq_cst);
        if (fd >= 0) {
            if (slot.writer_tid.load(std::memory_order_relaxed) != self) {
                const timespec nap{0, 20000};  // lets a writer of lower priority on this CPU finish
                while (slot.writing.load(std::memory_order_seq_cst)) ::nanosleep(&nap, nullptr);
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

void OnSignal(int signal_number, siginfo_t* info, void* context);

void Install(int signal_number) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnSignal;
    ::sigemptyset(&action.sa_mask);
    // On the thread's alternate stack where it has one: a stack overflow
    // still reaches the handler.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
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

// What the signal would have done without this handler: the handler that
// was there, called as the kernel would have called it (its mask, SA_NODEFER,
// SA_RESETHAND, SA_SIGINFO), or the default action.
void CallPrevious(int signal_number, siginfo_t* info, void* context) {
    const struct sigaction before = previous[signal_number];
    const bool with_info = (before.sa_flags & SA_SIGINFO) != 0;
    if (!with_info && before.sa_handler == SIG_DFL) {
        RaiseDefault(signal_number);
        if (IsStopping(signal_number)) Install(signal_number);
        return;
    }
    if (!with_info && before.sa_handler == SIG_IGN) return;
    if ((before.sa_flags & SA_RESETHAND) != 0) {
        previous[signal_number].sa_flags = 0;
        previous[signal_number].sa_handler = SIG_DFL;
    }
    sigset_t mask = before.sa_mask;
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &mask, &saved);
    sigset_t just_this;
    ::sigemptyset(&just_this);
    ::sigaddset(&just_this, signal_number);
    // This handler runs with the signal blocked; one that asked for
    // SA_NODEFER (as a traceback dumper that re-raises does) gets it unblocked.
    if ((before.sa_flags & SA_NODEFER) != 0) ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    if (with_info) {
        before.sa_sigaction(signal_number, info, context);
    } else {
        before.sa_handler(signal_number);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Handlers of each signal under way, on any thread.
std::atomic<int> depth[kSignals];

void OnSignal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    holders.fetch_add(1, std::memory_order_seq_cst);
    ZeroEveryPort();
    if (signal_number > 0 && signal_number < kSignals) {
        // Called again from within the handler it called (a handler installed
        // after this one that took this one as its own previous, and that this
        // one took as its previous when a later guard came): calling it once
        // more would go round for ever. The default action ends it.
        if (depth[signal_number].fetch_add(1, std::memory_order_seq_cst) > 0) {
            RaiseDefault(signal_number);
            if (IsStopping(signal_number)) Install(signal_number);
        } else {
            CallPrevious(signal_number, info, context);
        }
        depth[signal_number].fetch_sub(1, std::memory_order_seq_cst);
    }
    // Still here: a stop signal and the process has continued, or a handler
    // of the program's let it go on. After a crash, forces do not come back
    // (a fault that returns comes again, abort() ends the process after its
    // handler): the loops hold zero for good.
    if (IsCrash(signal_number)) crashed.store(signal_number, std::memory_order_seq_cst);
    holders.fetch_sub(1, std::memory_order_seq_cst);
    errno = saved_errno;
}

// The handlers, installed while guards live. Under installed_mutex.
std::mutex installed_mutex;
std::size_t guards = 0;
bool installed[kSignals] = {};  // a fixed table: Rearm, on the loop thread, allocates nothing

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnSignal;
}

bool IsDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool IsIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Calls `act` with each signal the guard handles.
template <typename Act>
void ForEachWanted(Act act) {
    for (int number : kCrash) act(number);
    for (int number : kEnding) act(number);
    for (int number : kStopping) act(number);
    for (int number = SIGRTMIN; number <= SIGRTMAX && number < kSignals; ++number) act(number);
}

// Takes `number` where its disposition is the default, or where a crash
// signal has a handler of someone else's (which is then called after the
// zero). An ignored signal stays ignored; a handler of the program's for
// any other signal stays the program's.
void Take(int number, bool crash_handlers) {
    struct sigaction current;
    if (::sigaction(number, nullptr, &current) != 0 || IsOurs(current) || IsIgnored(current)) return;
    if (!IsDefault(current) && !(crash_handlers && IsCrash(number))) return;
    previous[number] = current;
    Install(number);
    installed[number] = true;
}

void InstallAll() {
    ForEachWanted([](int number) { Take(number, true); });
}

void RestoreAll() {
    for (int number = 1; number < kSignals; ++number) {
        struct sigaction current;
        if (installed[number] && ::sigaction(number, nullptr, &current) == 0 && IsOurs(current)) {
            ::sigaction(number, &previous[number], nullptr);
        }
        installed[number] = false;
    }
}

// A child made by fork (without exec) has none of the parent's loops.
void ForgetInChild() {
    for (SignalGuard::Slot& slot : slots) {
        slot.fd.store(-1, std::memory_order_relaxed);
        slot.taken.store(false, std::memory_order_relaxed);
        slot.writing.store(false, std::memory_order_relaxed);
        slot.handlers.store(0, std::memory_order_relaxed);
    }
    holders.store(0, std::memory_order_relaxed);
    crashed.store(0, std::memory_order_relaxed);
    for (std::atomic<int>& under_way : depth) under_way.store(0, std::memory_order_relaxed);
    new (&installed_mutex) std::mutex;
    guards = 0;
    for (bool& taken : installed) taken = false;
}

// An alternate signal stack this thread made, dropped with the thread.
struct AlternateStack {
    void* memory = nullptr;
    std::size_t size = 0;
    ~AlternateStack() {
        if (memory == nullptr) return;
        stack_t current;
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory &&
            (current.ss_flags & SS_ONSTACK) == 0) {
            stack_t off;
            std::memset(&off, 0, sizeof off);
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(memory, size);
        }
        // Otherwise someone else's stack replaced it and may hand it back
        // later: it stays mapped.
    }
};

thread_local AlternateStack alternate_stack;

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
        pid_ = static_cast<int>(::getpid());
        break;
    }
    if (slot_ == nullptr) return;  // more loops than slots: the rest go unguarded
    if (guards++ == 0) InstallAll();
}

SignalGuard::~SignalGuard() {
    if (slot_ == nullptr || pid_ != static_cast<int>(::getpid())) return;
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
    if (Holding()) {
        slot_->writing.store(false, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void SignalGuard::EndWrite() {
    if (slot_ != nullptr) slot_->writing.store(false, std::memory_order_seq_cst);
}

bool SignalGuard::Holding() {
    return holders.load(std::memory_order_seq_cst) > 0 || crashed.load(std::memory_order_seq_cst) != 0;
}

int SignalGuard::Crashed() { return crashed.load(std::memory_order_seq_cst); }

void SignalGuard::Rearm() {
    // Never waits: a guard being made or dropped does this itself.
    std::unique_lock<std::mutex> lock(installed_mutex, std::try_to_lock);
    if (!lock.owns_lock() || guards == 0) return;
    ForEachWanted([](int number) {
        struct sigaction current;
        if (::sigaction(number, nullptr, &current) == 0 && IsDefault(current)) Take(number, false);
    });
}

void SignalGuard::ProvideAlternateStack() {
    if (alternate_stack.memory != nullptr) return;
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    // Room for the handler and for a handler it calls in turn (a traceback
    // dump, a sanitizer's report).
    const long minimum = ::sysconf(_SC_SIGSTKSZ);
    const std::size_t size =
        std::max<std::size_t>(256 * 1024, minimum > 0 ? 4 * static_cast<std::size_t>(minimum) : 0);
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return;
    }
    alternate_stack.memory = memory;
    alternate_stack.size = size;
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
