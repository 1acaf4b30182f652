// DeviceWorker: the life cycle that the servo loop and the handle reader
// share: the claim held for the thread's life, the start with asynchronous
// signals blocked, the wake-up that only Stop's write ends, the error
// published once the thread has ended (this test binary also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "../../Library/src/DeviceWorker.h"
#include "PtyPair.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace {

using namespace Trevu::HardwareAPI;
using Servo::DeviceWorker;

constexpr char kWakeError[] = "no wake-up";

void Begin(DeviceWorker& worker, IO::SerialStream& stream, const char* claim_error = nullptr) {
    std::lock_guard<std::mutex> control(worker.control());
    worker.Begin(&stream, "already running", "not open", claim_error);
}

void Launch(DeviceWorker& worker, std::function<void()> body) {
    std::lock_guard<std::mutex> control(worker.control());
    worker.Launch(false, 0, std::move(body));
}

void Stop(DeviceWorker& worker) {
    std::lock_guard<std::mutex> control(worker.control());
    worker.Stop();
}

// The body of a worker that waits on its wake-up until Stop, counting the
// wake-ups that were not Stop's (-1 until the body runs: the worker empties
// the wake-up before it).
std::function<void()> WaitUntilStopped(DeviceWorker& worker, std::atomic<int>& ignored) {
    return [&worker, &ignored] {
        ignored.store(0);
        while (!worker.StopRequested()) {
            pollfd wake{worker.WakeDescriptor(), POLLIN, 0};
            if (::poll(&wake, 1, -1) > 0 && !worker.StopWoke()) ignored.fetch_add(1);
        }
    };
}

TEST(DeviceWorker, HoldsTheClaimWhileItsThreadRunsAndNamesItsOwnClaimError) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    DeviceWorker first(kWakeError);
    DeviceWorker second(kWakeError);
    std::atomic<int> ignored{0};
    Begin(first, stream);
    Launch(first, WaitUntilStopped(first, ignored));
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(IO::IsClaimed(stream));
    try {
        Begin(second, stream);
        FAIL() << "a second claim went through";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "another servo loop drives this arm's port");
    }
    try {
        Begin(second, stream, "another handle reader or servo loop drives this handle's port");
        FAIL() << "a second claim went through";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "another handle reader or servo loop drives this handle's port");
    }
    try {
        Begin(first, stream);
        FAIL() << "a running worker began again";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "already running");
    }
    Stop(first);
    EXPECT_FALSE(first.Running());
    EXPECT_FALSE(IO::IsClaimed(stream));
    EXPECT_EQ(first.Error(), "");
}

TEST(DeviceWorker, ThreadStartsWithAsynchronousSignalsBlockedAndFaultsOpen) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    DeviceWorker worker(kWakeError);
    std::atomic<int> interrupt_blocked{-1};
    std::atomic<int> fault_blocked{-1};
    Begin(worker, stream);
    Launch(worker, [&] {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        interrupt_blocked.store(::sigismember(&mask, SIGINT));
        fault_blocked.store(::sigismember(&mask, SIGSEGV));
    });
    Stop(worker);
    EXPECT_EQ(interrupt_blocked.load(), 1);
    EXPECT_EQ(fault_blocked.load(), 0);
    // The starting thread's own mask is as it was.
    sigset_t mine;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_EQ(::sigismember(&mine, SIGINT), 0);
}

TEST(DeviceWorker, AWakeUpThatIsNotStopsIsEmptiedAndTheWaitGoesOn) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    DeviceWorker worker(kWakeError);
    std::atomic<int> ignored{-1};
    Begin(worker, stream);
    Launch(worker, WaitUntilStopped(worker, ignored));
    while (ignored.load() < 0) std::this_thread::yield();
    // What a forked child sharing the descriptor would write.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(worker.WakeDescriptor(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    while (ignored.load() < 1) std::this_thread::yield();
    EXPECT_TRUE(worker.Running());
    Stop(worker);
    EXPECT_EQ(ignored.load(), 1);
    EXPECT_FALSE(worker.Running());
}

TEST(DeviceWorker, ErrorIsPublishedWholeOnceTheThreadHasEndedAndClearedByTheNextStart) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    DeviceWorker worker(kWakeError);
    Begin(worker, stream);
    Launch(worker, [&worker] {
        worker.AppendToError("; nothing to add to");  // no failure yet: ignored
        worker.Fail("no reply within %g s", 0.1);
        worker.AppendToError("; gave up after %g s", 1.0);
    });
    Stop(worker);
    EXPECT_EQ(worker.Error(), "no reply within 0.1 s; gave up after 1 s");
    EXPECT_FALSE(IO::IsClaimed(stream));
    std::atomic<int> ignored{0};
    Begin(worker, stream);
    EXPECT_EQ(worker.Error(), "");
    Launch(worker, WaitUntilStopped(worker, ignored));
    Stop(worker);
    EXPECT_EQ(worker.Error(), "");
}

}  // namespace
