// ServoLoop against an arm played on a pseudo-terminal: the forces it sends,
// its safety envelope, how it ends, and its hand-offs under load (this test
// binary also runs under ThreadSanitizer).
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Servo/RemoteLink.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"
#include "Trevu/HardwareAPI/Servo/SignalGuard.h"

namespace {

using namespace Trevu::HardwareAPI;
using Servo::ServoLoop;
using Clock = std::chrono::steady_clock;
using Force = std::array<float, 3>;

float FloatAt(const std::uint8_t* bytes) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[2]) << 16) |
                         (static_cast<std::uint32_t>(bytes[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void PutFloat(std::vector<std::uint8_t>& out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Plays the arm: answers every 13-byte 0x2A request with 0x2B, the position
// and a zero velocity, and keeps the forces it was sent.
class Responder {
public:
    explicit Responder(PtyPair& pty) : pty_(pty) {}
    ~Responder() { Halt(); }

    void Run() {
        thread_ = std::thread([this] { Serve(); });
    }
    void Halt() {
        halt_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::vector<Force> Forces() {
        std::lock_guard<std::mutex> lock(mutex_);
        return forces_;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return forces_.size();
    }
    bool WaitForRequests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        while (Count() < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::atomic<float> x{0.0f};
    // From this request on (0 = never) the reply's code is wrong; once set,
    // or silent, the responder answers nothing more.
    std::atomic<std::size_t> wrong_code_at{0};
    std::atomic<bool> silent{false};
    // Called for each request with its force; may check it from this thread.
    std::function<void(const Force&)> check;

private:
    void Serve() {
        std::vector<std::uint8_t> pending;
        while (!halt_) {
            const auto got = pty_.Read(13 - pending.size(), std::chrono::milliseconds(20));
            pending.insert(pending.end(), got.begin(), got.end());
            if (pending.size() < 13) continue;
            const Force force{FloatAt(&pending[1]), FloatAt(&pending[5]), FloatAt(&pending[9])};
            const std::uint8_t code = pending[0];
            pending.clear();
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                forces_.push_back(force);
                index = forces_.size();
            }
            if (check) check(force);
            if (code != 0x2A || silent) continue;
            std::vector<std::uint8_t> reply{
                wrong_code_at != 0 && index >= wrong_code_at ? std::uint8_t{0x1B} : std::uint8_t{0x2B}};
            PutFloat(reply, x.load());
            for (int i = 0; i < 5; ++i) PutFloat(reply, 0.0f);
            pty_.Write(reply);
        }
    }

    PtyPair& pty_;
    std::thread thread_;
    std::atomic<bool> halt_{false};
    std::mutex mutex_;
    std::vector<Force> forces_;
};

class ServoLoopTest : public ::testing::Test {
protected:
    ServoLoop::Config Config(double rate_hz = 500.0) {
        ServoLoop::Config config;
        config.rate_hz = rate_hz;
        config.record_seconds = 1.0;
        return config;
    }

    bool WaitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    PtyPair pty;
    IO::SerialStream stream{pty.path()};
    Devices::Morvex3 arm{&stream};
    Responder device{pty};
};

TEST_F(ServoLoopTest, SendsTheEffectsForceAndEndsWithZero) {
    device.x = 0.01f;
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Update([](Servo::Parameters& p) {
        p.effects[0] = Servo::Spring{{0, 0, 0}, 100, 0};
        p.effects[1] = Servo::ConstantForce{{0, 0.5, 0}};
        p.effect_count = 2;
        p.force = {0, 0, 0.25};
    });
    loop.Start();
    EXPECT_TRUE(ServoLoop::Owns(&stream));
    ASSERT_TRUE(device.WaitForRequests(5));
    EXPECT_TRUE(loop.Running());
    loop.Stop();
    EXPECT_FALSE(loop.Running());
    EXPECT_FALSE(ServoLoop::Owns(&stream));
    EXPECT_EQ(loop.Error(), "");

    const auto forces = device.Forces();
    EXPECT_EQ(forces.front(), (Force{0, 0, 0}));  // nothing known yet
    EXPECT_EQ(forces[1], (Force{-1.0f, 0.5f, 0.25f}));
    EXPECT_EQ(forces.back(), (Force{0, 0, 0}));
    const Servo::CycleState state = loop.GetState();
    EXPECT_EQ(state.cycle, forces.size() - 1);  // the zero-force exchange is no cycle
    EXPECT_EQ(state.position, (Force{0.01f, 0, 0}));
    const Servo::Stats stats = loop.GetStats();
    EXPECT_EQ(stats.cycles, state.cycle);
    EXPECT_GT(stats.latency_max_us, 0.0);
    EXPECT_LE(stats.latency_p50_us, stats.latency_p99_us);
    const Servo::Recording recording = loop.GetRecording(-1);
    ASSERT_EQ(recording.time.size(), state.cycle);
    EXPECT_FLOAT_EQ(recording.force[0], -1.0f);
    EXPECT_FLOAT_EQ(recording.position[0], 0.01f);
}

TEST_F(ServoLoopTest, TheRecordingHoldsAMeshsProxyAndNaNInCyclesWithoutOne) {
    device.x = 0.01f;
    device.Run();
    ServoLoop loop(arm, Config());
    const double floor[] = {-1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1};  // z = -1, under the arm
    const std::int64_t faces[] = {0, 1, 2, 0, 2, 3};
    Servo::Mesh mesh;
    mesh.geometry = Servo::MeshGeometry::Build(floor, 4, faces, 2);
    mesh.stiffness = 100.0;
    loop.Update([&](Servo::Parameters& p) {
        p.effects[0] = mesh;
        p.effect_count = 1;
    });
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(5));
    loop.Update([](Servo::Parameters& p) { p.effect_count = 0; });
    ASSERT_TRUE(device.WaitForRequests(device.Count() + 5));
    loop.Stop();
    const Servo::Recording recording = loop.GetRecording(-1);
    const std::size_t rows = recording.time.size();
    ASSERT_EQ(recording.proxy.size(), 3 * rows);
    std::size_t with_proxy = 0;
    while (with_proxy < rows && !std::isnan(recording.proxy[3 * with_proxy])) ++with_proxy;
    EXPECT_GT(with_proxy, 2u);  // free: the proxy is where the arm is
    for (std::size_t row = 0; row < with_proxy; ++row) {
        for (std::size_t axis = 0; axis < 3; ++axis)
            EXPECT_EQ(recording.proxy[3 * row + axis], recording.position[3 * row + axis]);
    }
    EXPECT_LT(with_proxy, rows - 2);  // then none: NaN to the end
    for (std::size_t i = 3 * with_proxy; i < recording.proxy.size(); ++i)
        EXPECT_TRUE(std::isnan(recording.proxy[i]));
}

TEST_F(ServoLoopTest, ARemoteCouplingFollowsALinkThatAnotherThreadWritesMeanwhile) {
    const std::string path = "/tmp/trevu-servo-remote-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    auto link = std::make_shared<Servo::RemoteLink>(path);
    device.Run();
    ServoLoop loop(arm, Config());
    loop.SetRemote(link);
    Servo::RemoteCoupling coupling;
    coupling.stiffness = 100.0;
    coupling.max_age = 5.0;
    coupling.passivity = Servo::Passivity::kNone;
    loop.Update([&](Servo::Parameters& p) {
        p.effects[0] = coupling;
        p.effect_count = 1;
    });
    // The bridge's part, on a thread of its own: a sample every 100 us, ten
    // to a cycle (the bridge itself writes at most one each 0.2 ms). A writer
    // that never pauses keeps the slot's lock word moving under a reader slowed
    // down by ThreadSanitizer on a busy machine, so that no read comes out whole.
    std::atomic<bool> done{false};
    std::thread bridge([&] {
        for (std::uint64_t n = 1; !done.load(); ++n) {
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
            link->WriteIncoming(Servo::RemoteSample{n, seconds, {0.01, 0, 0}, {0, 0, 0}, seconds, 0.0});
            const timespec pause{0, 100000};
            ::nanosleep(&pause, nullptr);
        }
    });
    loop.Start();
    EXPECT_THROW(loop.SetRemote(nullptr), std::runtime_error);
    const bool followed = WaitUntil([&] { return loop.GetState().force[0] == 1.0f; });
    done = true;
    bridge.join();
    loop.Stop();
    EXPECT_TRUE(followed) << loop.GetState().force[0];
    const Servo::Stats stats = loop.GetStats();
    EXPECT_TRUE(stats.remote);
    EXPECT_GT(stats.remote_stats.samples, 0u);
    EXPECT_EQ(stats.remote_stats.rejected, 0u);
    Servo::RemoteSample out;
    ASSERT_TRUE(link->ReadOutgoing(out));
    EXPECT_EQ(out.sequence, stats.cycles);  // one sample per cycle, numbered from 1
    link->Unlink();
}

TEST_F(ServoLoopTest, ResetStatsCountsAfreshWhileTheLoopRunsOn) {
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Update([](Servo::Parameters& p) { p.force = {std::numeric_limits<double>::quiet_NaN(), 0, 0}; });
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return loop.GetStats().nonfinite >= 5; }));
    loop.Update([](Servo::Parameters& p) { p.force = {1, 0, 0}; });
    const std::size_t before_reset = device.Count();
    loop.ResetStats();
    ASSERT_TRUE(device.WaitForRequests(before_reset + 6));
    loop.Stop();
    const Servo::Stats stats = loop.GetStats();
    // Counted from the cycle after the request; the NaN force was gone by then.
    EXPECT_EQ(stats.nonfinite, 0u);
    EXPECT_GE(stats.cycles, 4u);
    EXPECT_LT(stats.cycles, device.Count() - before_reset);  // the closing zero force is no cycle
    EXPECT_GT(stats.latency_max_us, 0.0);
    EXPECT_GE(loop.GetState().cycle, stats.cycles + 5);  // the cycle count runs on

    loop.ResetStats();  // a stopped loop clears them at once
    const Servo::Stats cleared = loop.GetStats();
    EXPECT_EQ(cleared.cycles, 0u);
    EXPECT_EQ(cleared.overruns, 0u);
    EXPECT_EQ(cleared.latency_max_us, 0.0);
    EXPECT_EQ(cleared.rate_hz, 0.0);
}

TEST_F(ServoLoopTest, LimitsTheForceNormAndReplacesNonFiniteForcesWithZero) {
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Update([](Servo::Parameters& p) {
        p.force = {30, 40, 0};
        p.max_force = 10;
    });
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(3));
    loop.Update([](Servo::Parameters& p) { p.force = {std::numeric_limits<double>::quiet_NaN(), 0, 0}; });
    ASSERT_TRUE(WaitUntil([&] { return loop.GetStats().nonfinite >= 2; }));
    loop.Stop();
    bool limited = false;
    for (const Force& force : device.Forces()) {
        EXPECT_TRUE(std::isfinite(force[0]) && std::isfinite(force[1]) && std::isfinite(force[2]));
        if (force == Force{6, 8, 0}) limited = true;
        EXPECT_LE(std::hypot(force[0], force[1], force[2]), 10.0f + 1e-5f);
    }
    EXPECT_TRUE(limited);
    EXPECT_EQ(device.Forces().back(), (Force{0, 0, 0}));
}

TEST_F(ServoLoopTest, WatchdogFadesTheForceToZeroUntilFed) {
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Update([](Servo::Parameters& p) {
        p.force = {1, 0, 0};
        p.watchdog = 0.05;
    });
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().force[0] == 0.0f; }));
    loop.Feed();
    ASSERT_TRUE(WaitUntil([&] {
        loop.Feed();
        return loop.GetState().force[0] == 1.0f;
    }));
    loop.Stop();
}

TEST_F(ServoLoopTest, AWrongReplyStopsTheLoopWithAnErrorAndLeavesNothingOfIt) {
    device.wrong_code_at = 4;
    std::atomic<int> requests{0};
    // The zero force that follows the failure gets no answer, so whatever
    // waits on the port at the end is left of the wrong reply.
    device.check = [&](const Force&) {
        if (++requests > 4) device.silent = true;
    };
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return !loop.Running(); }));
    EXPECT_NE(loop.Error().find("wrong reply code 0x1B"), std::string::npos) << loop.Error();
    EXPECT_FALSE(ServoLoop::Owns(&stream));
    ASSERT_TRUE(device.WaitForRequests(5));
    EXPECT_EQ(stream.Available(), 0);
    loop.Stop();  // harmless now
}

TEST_F(ServoLoopTest, AClosedPortStopsTheLoopAtOnce) {
    ServoLoop loop(arm, Config());
    device.Run();
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(3));
    device.Halt();
    pty.HangUp();
    const auto start = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return !loop.Running(); }));
    // Well under the 5 s reply timeout.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0);
    EXPECT_NE(loop.Error(), "");
}

TEST_F(ServoLoopTest, ASecondLoopCannotTakeADrivenArmThroughAnyStream) {
    IO::SerialStream other_stream(pty.path());
    Devices::Morvex3 other_arm(&other_stream);
    device.Run();
    ServoLoop first(arm, Config());
    ServoLoop second(arm, Config());
    ServoLoop elsewhere(other_arm, Config());
    first.Start();
    EXPECT_THROW(second.Start(), std::runtime_error);
    EXPECT_THROW(elsewhere.Start(), std::runtime_error);
    EXPECT_THROW(first.Start(), std::runtime_error);
    EXPECT_TRUE(ServoLoop::Owns(&other_stream));
    first.Stop();
    EXPECT_FALSE(ServoLoop::Owns(&other_stream));
    elsewhere.Start();
    EXPECT_TRUE(ServoLoop::Owns(&stream));
    elsewhere.Stop();
    second.Start();
    second.Stop();
}

TEST_F(ServoLoopTest, OfTwoLoopsStartedAtOnceOnOneDeviceOneRuns) {
    IO::SerialStream other_stream(pty.path());
    Devices::Morvex3 other_arm(&other_stream);
    device.Run();
    ServoLoop one(arm, Config());
    ServoLoop two(other_arm, Config());
    std::atomic<int> started{0};
    auto start = [&](ServoLoop* loop) {
        try {
            loop->Start();
            ++started;
        } catch (const std::runtime_error&) {
        }
    };
    std::thread first(start, &one);
    std::thread second(start, &two);
    first.join();
    second.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_NE(one.Running(), two.Running());
    one.Stop();
    two.Stop();
}

extern "C" void PushAlongXByTheFirstParameter(const double*, const double* parameters, double* force) {
    force[0] = parameters[0];
}

// The second arm's loop couples it to the first: its force follows where the
// first arm is, read from the first loop's snapshot on the second loop's
// thread, beside a compiled law whose parameters change while it runs.
TEST_F(ServoLoopTest, ACouplingFollowsTheOtherLoopAndACompiledLawItsParameters) {
    device.x = 0.02f;
    device.Run();
    PtyPair second_pty;
    IO::SerialStream second_stream{second_pty.path()};
    Devices::Morvex3 second_arm{&second_stream};
    Responder second_device{second_pty};
    second_device.Run();

    ServoLoop first(arm, Config());
    ServoLoop second(second_arm, Config());
    second.Update([&](Servo::Parameters& p) {
        p.effects[0] = Servo::Coupling{&first.CycleSnapshot(), 100, 0, 1, {0.01, 0, 0}};
        p.effects[1] = Servo::CompiledLaw{&PushAlongXByTheFirstParameter, {}};
        p.effect_count = 2;
    });
    second.Start();
    // No force from the coupling before the first loop's first cycle.
    ASSERT_TRUE(WaitUntil([&] { return second.GetState().cycle >= 3; }));
    EXPECT_EQ(second.GetState().force, (Force{0, 0, 0}));
    first.Start();
    // Target 0.02 + 0.01 m, the second arm at 0: 100 N/m pulls it 3 N along x.
    ASSERT_TRUE(WaitUntil([&] { return second.GetState().force == (Force{3, 0, 0}); }));
    second.Update(
        [](Servo::Parameters& p) { std::get<Servo::CompiledLaw>(p.effects[1]).parameters[0] = 0.5; });
    ASSERT_TRUE(WaitUntil([&] { return second.GetState().force == (Force{3.5f, 0, 0}); }));
    device.x = 0.03f;
    ASSERT_TRUE(WaitUntil([&] { return second.GetState().force == (Force{4.5f, 0, 0}); }));
    // The first loop stops: the coupling lets go, the law pushes on.
    first.Stop();
    ASSERT_TRUE(WaitUntil([&] { return second.GetState().force == (Force{0.5f, 0, 0}); }));
    second.Stop();
    EXPECT_EQ(second.Error(), "");
    second_device.Halt();
}

TEST_F(ServoLoopTest, RefusesRatesOutOfRange) {
    EXPECT_THROW(ServoLoop(arm, Config(0.0)), std::invalid_argument);
    EXPECT_THROW(ServoLoop(arm, Config(std::nan(""))), std::invalid_argument);
}

// The grid at 1 kHz (times in microseconds from the cycle's deadline, 0):
// where the next cycle is due after one that ended at `ended`.
struct GridCase {
    std::int64_t ended, next;
};
class NextDeadline : public ::testing::TestWithParam<GridCase> {};

TEST_P(NextDeadline, KeepsTheGridAndCatchesUpOnShortStalls) {
    constexpr std::int64_t us = 1000, period = 1000 * us, start = 5000000000LL;
    EXPECT_EQ(ServoLoop::NextDeadline(start, start + GetParam().ended * us, period),
              start + GetParam().next * us);
}

INSTANTIATE_TEST_SUITE_P(
    ServoLoop, NextDeadline,
    ::testing::Values(GridCase{100, 1000},     // on time: one period on
                      GridCase{1500, 1000},    // late: the next is due at once, on the grid
                      GridCase{9500, 1000},    // a 9 ms stall: the kept-back cycles stay due
                      GridCase{21000, 1000},   // just within the 20 ms backlog
                      GridCase{21001, 21000},  // beyond it: the grid moves on to the last passed deadline
                      GridCase{500000, 500000}));

// Under load: parameters are published as fast as one thread can while two
// more read state and recordings. Every force sent is (v, 2v, 3v) for one v:
// never half of one set and half of another.
TEST_F(ServoLoopTest, EveryForceComesFromOneWholeParameterSet) {
    std::atomic<int> torn{0};
    device.check = [&](const Force& force) {
        if (force[1] != 2 * force[0] || force[2] != 3 * force[0]) ++torn;
    };
    device.Run();
    ServoLoop loop(arm, Config(2000.0));
    loop.Update([](Servo::Parameters& p) {
        p.max_force = 1e6;
        p.effect_count = 2;
    });
    loop.Start();
    std::atomic<bool> done{false};
    std::thread readers([&] {
        while (!done) {
            const Servo::CycleState state = loop.GetState();
            if (state.force[1] != 2 * state.force[0]) ++torn;
            const Servo::Recording recording = loop.GetRecording(0.05);
            for (std::size_t i = 0; i < recording.time.size(); ++i) {
                if (recording.force[3 * i + 2] != 3 * recording.force[3 * i]) ++torn;
            }
            loop.GetStats();
            loop.ResetStats();
        }
    });
    const std::size_t before = device.Count();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int step = 0; device.Count() < before + 300 && Clock::now() < deadline; ++step) {
        // Two effects that must change together: only their sum is (v, 2v, 3v).
        // Values stay small: far from max_force, and exact in single precision.
        const int v = step % 1000 + 1;
        loop.Update([v](Servo::Parameters& p) {
            p.effects[0] = Servo::ConstantForce{{double(v), 0, 3.0 * v}};
            p.effects[1] = Servo::ConstantForce{{0, 2.0 * v, 0}};
        });
    }
    done = true;
    readers.join();
    loop.Stop();
    EXPECT_GE(device.Count(), before + 300);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(loop.Error(), "");
}

TEST_F(ServoLoopTest, StopCutsAWaitOnASilentDeviceShortAndLeavesTheStreamFailed) {
    device.check = [&](const Force&) {
        if (device.Count() >= 5) device.silent = true;
    };
    device.Run();
    ServoLoop::Config config = Config();
    config.reply_timeout = 2.0;
    ServoLoop loop(arm, config);
    loop.Update([](Servo::Parameters& p) { p.force = {0.5, 0, 0}; });
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(5));  // the fifth gets no answer
    const auto start = Clock::now();
    loop.Stop();
    // The cycle's wait is cut short; only the closing zero's reply is waited
    // for (two timeouts without the cut).
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
    ASSERT_TRUE(WaitUntil([&] { return device.Forces().back() == Force{0, 0, 0}; }));
    EXPECT_TRUE(stream.Failed());  // a late reply could pass for the next call's
    EXPECT_EQ(loop.Error(), "");   // stopped by the program, not on its own
}

TEST_F(ServoLoopTest, RepliesNobodyAskedForAreDroppedBeforeTheNextRequest) {
    std::atomic<bool> burst{false};
    device.check = [&](const Force&) {
        if (device.Count() == 5 && !burst.exchange(true)) {
            std::vector<std::uint8_t> reply{0x2B};
            for (int i = 0; i < 6; ++i) PutFloat(reply, -1.0f);
            for (int i = 0; i < 40; ++i) pty.Write(reply);
        }
    };
    device.x = 0.5f;
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(20));
    const Servo::CycleState state = loop.GetState();
    loop.Stop();
    EXPECT_EQ(loop.Error(), "");
    EXPECT_GE(loop.GetStats().resyncs, 1u);
    EXPECT_EQ(state.position[0], 0.5f);  // the device's own answer, not the 40 stray ones
}

TEST_F(ServoLoopTest, TheArmsLimitAndSinglePrecisionBoundTheForce) {
    device.Run();
    arm.SetMaxForce(1.0f);
    ServoLoop loop(arm, Config());
    loop.Update([](Servo::Parameters& p) {
        p.max_force = 1e39;
        p.force = {0, 0, 1e39};
    });
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(4));
    arm.SetMaxForce(0.0f);  // only the loop's limit, beyond what a float holds
    const std::size_t unlimited = device.Count();
    ASSERT_TRUE(device.WaitForRequests(unlimited + 4));
    loop.Stop();
    const auto forces = device.Forces();
    EXPECT_EQ(forces[2], (Force{0, 0, 1.0f}));
    EXPECT_EQ(forces[unlimited + 2], (Force{0, 0, std::numeric_limits<float>::max()}));
}

TEST_F(ServoLoopTest, ANonFiniteForceOnAnyAxisSendsZero) {
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Update([](Servo::Parameters& p) { p.force = {0, 0, std::numeric_limits<double>::quiet_NaN()}; });
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(6));
    loop.Stop();
    for (const Force& force : device.Forces()) EXPECT_EQ(force, (Force{0, 0, 0}));
    EXPECT_GE(loop.GetStats().nonfinite, 4u);
}

TEST_F(ServoLoopTest, ANonFiniteStateGivesZeroForceAndIsCounted) {
    device.x = std::numeric_limits<float>::quiet_NaN();
    device.Run();
    ServoLoop loop(arm, Config());
    loop.Update([](Servo::Parameters& p) {
        p.force = {0.5, 0, 0};
        p.effects[0] = Servo::Viscosity{{0, 0, 0}, 0.1, 5.0};
        p.effect_count = 1;
    });
    loop.Start();
    ASSERT_TRUE(device.WaitForRequests(6));
    loop.Stop();
    for (const Force& force : device.Forces()) EXPECT_EQ(force, (Force{0, 0, 0}));
    EXPECT_GE(loop.GetStats().nonfinite, 4u);
}

// A signal that ends the process writes the zero-force request of every
// guarded port first; the default action follows (the death test's child).
// A wall facing +x at x = `at`, 2 m square, as a mesh.
std::shared_ptr<const Servo::MeshGeometry> MeshWall(double at) {
    const std::vector<double> vertices{at, -1, -1, at, 1, -1, at, 1, 1, at, -1, 1};
    const std::vector<std::int64_t> faces{0, 1, 2, 0, 2, 3};
    return Servo::MeshGeometry::Build(vertices.data(), 4, faces.data(), 2);
}

TEST_F(ServoLoopTest, AMeshsProxyIsInTheStateAndItsGeometryIsSwappedWholeWhileTheLoopRuns) {
    device.x = 0.05f;  // in front of the wall
    // Every force the arm gets comes from one whole parameter set: 1000 N/m
    // at x = 0 (10 N) or 2000 N/m at x = 0.001 (22 N); a torn one would give
    // 11 N or 20 N.
    std::atomic<int> wrong{0};
    device.check = [&](const Force& force) {
        if (force[0] != 0.0f && std::fabs(force[0] - 10.0f) > 1e-3f && std::fabs(force[0] - 22.0f) > 1e-3f)
            ++wrong;
    };
    device.Run();
    // A late reply would fade the force back in through values between those
    // two: this test is about whole parameter sets, so it waits patiently.
    ServoLoop::Config config = Config(2000.0);
    config.reply_timeout = 5.0;
    ServoLoop loop(arm, config);
    const auto near = MeshWall(0.0);
    loop.Update([&](Servo::Parameters& p) {
        Servo::Mesh mesh;
        mesh.geometry = near;
        mesh.stiffness = 1000.0;
        p.effects[0] = mesh;
        p.effect_count = 1;
    });
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().cycle >= 3; }));
    EXPECT_TRUE(loop.GetState().has_proxy);
    device.x = -0.01f;  // through the wall: the proxy stays on it
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().force[0] > 9.0f; }));
    const Servo::CycleState state = loop.GetState();
    EXPECT_NEAR(state.force[0], 10.0f, 1e-3f);
    EXPECT_NEAR(state.proxy[0], 0.0f, 1e-6f);
    // New geometries, built here, published while the loop touches the old ones.
    // Each geometry records the thread that lets go of it last: never the loop's.
    std::mutex freed_mutex;
    std::vector<std::thread::id> freed_by;
    std::size_t made = 0;
    auto tracked = [&](std::shared_ptr<const Servo::MeshGeometry> geometry) {
        ++made;
        auto owner =
            std::shared_ptr<const Servo::MeshGeometry>(geometry.get(),
                                                       [&, geometry](const Servo::MeshGeometry*) mutable {
                                                           std::lock_guard<std::mutex> lock(freed_mutex);
                                                           freed_by.push_back(std::this_thread::get_id());
                                                           geometry.reset();
                                                       });
        return owner;
    };
    const std::size_t before = device.Count();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int step = 0; device.Count() < before + 200 && Clock::now() < deadline; ++step) {
        auto geometry = tracked(MeshWall(0.0));
        const bool far = step % 2 == 0;
        loop.Update([&](Servo::Parameters& p) {
            auto& mesh = std::get<Servo::Mesh>(p.effects[0]);
            mesh.geometry = geometry;
            mesh.stiffness = far ? 2000.0 : 1000.0;
            mesh.position = {far ? 0.001 : 0.0, 0.0, 0.0};
        });
    }
    loop.Stop();
    EXPECT_GE(device.Count(), before + 200);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(loop.Error(), "");
    // Without a mesh the state has no proxy.
    loop.Update([](Servo::Parameters& p) {
        p.effects[0] = Servo::Spring{};
        p.effect_count = 0;
    });
    loop.Start();
    const std::uint64_t cycle = loop.GetState().cycle;
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().cycle > cycle + 2; }));
    EXPECT_FALSE(loop.GetState().has_proxy);
    loop.Stop();
    // Two more publications overwrite the buffer's last two copies.
    loop.Update([](Servo::Parameters&) {});
    loop.Update([](Servo::Parameters&) {});
    std::lock_guard<std::mutex> lock(freed_mutex);
    EXPECT_EQ(freed_by.size(), made);  // every one of them, too
    for (const std::thread::id& id : freed_by) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(SignalGuard, ZeroForceGoesOutBeforeTheDefaultAction) {
    PtyPair pty;
    const std::uint8_t zero[3] = {0x2A, 0, 0};
    EXPECT_EXIT(
        {
            const int fd = ::open(pty.path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            Servo::SignalGuard guard(fd, zero, sizeof zero);
            ::raise(SIGUSR2);
            std::_Exit(0);  // not reached
        },
        ::testing::KilledBySignal(SIGUSR2), "");
    EXPECT_EQ(pty.Read(3, std::chrono::milliseconds(2000)), (std::vector<std::uint8_t>{0x2A, 0, 0}));
}

// A crash handler that was there before the guard (a traceback dumper's) is
// called after the zero, as the kernel would have called it.
int marker_fd = -1;
void MarkAndExit(int) {
    const std::uint8_t mark = 0x55;
    if (::write(marker_fd, &mark, 1) < 0) std::_Exit(4);
    std::_Exit(3);
}

TEST(SignalGuard, ACrashHandlerThatWasThereRunsAfterTheZero) {
    PtyPair pty;
    const std::uint8_t zero[3] = {0x2A, 0, 0};
    EXPECT_EXIT(
        {
            marker_fd = ::open(pty.path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            struct sigaction action {};
            action.sa_handler = MarkAndExit;
            action.sa_flags = SA_NODEFER;
            ::sigaction(SIGABRT, &action, nullptr);
            Servo::SignalGuard guard(marker_fd, zero, sizeof zero);
            ::raise(SIGABRT);
            std::_Exit(0);  // not reached
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(pty.Read(4, std::chrono::milliseconds(2000)), (std::vector<std::uint8_t>{0x2A, 0, 0, 0x55}));
}

// A loop thread stalled in the middle of its write (preempted, on a busy
// machine) is waited for: its request goes out before the zero, never after.
// The handler that was there gives a late write time to land before the end.
void WaitThenExit(int) {
    const timespec late{0, 200000000};
    ::nanosleep(&late, nullptr);
    std::_Exit(3);
}

TEST(SignalGuard, AWriteInFlightGoesOutBeforeTheZero) {
    PtyPair pty;
    const std::uint8_t zero[3] = {0x2A, 0, 0};
    EXPECT_EXIT(
        {
            const int fd = ::open(pty.path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            struct sigaction action {};
            action.sa_handler = WaitThenExit;
            ::sigaction(SIGABRT, &action, nullptr);
            Servo::SignalGuard guard(fd, zero, sizeof zero);
            std::atomic<bool> began{false};
            std::thread loop([&] {
                if (!guard.BeginWrite()) std::_Exit(5);
                began.store(true);
                const timespec stall{0, 100000000};  // far longer than any bound on the wait
                ::nanosleep(&stall, nullptr);
                const std::uint8_t force[3] = {0x2A, 7, 7};
                if (::write(fd, force, sizeof force) != 3) std::_Exit(6);
                guard.EndWrite();
            });
            while (!began.load()) std::this_thread::yield();
            ::raise(SIGABRT);
            std::_Exit(0);  // not reached
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(pty.Read(6, std::chrono::milliseconds(2000)),
              (std::vector<std::uint8_t>{0x2A, 7, 7, 0x2A, 0, 0}));
}

// A signal that the program sets back to its default action after the guard
// was made is taken back by Rearm.
TEST(SignalGuard, ASignalSetBackToItsDefaultIsTakenBack) {
    PtyPair pty;
    const std::uint8_t zero[3] = {0x2A, 0, 0};
    EXPECT_EXIT(
        {
            const int fd = ::open(pty.path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            Servo::SignalGuard guard(fd, zero, sizeof zero);
            ::signal(SIGUSR1, SIG_DFL);
            Servo::SignalGuard::Rearm();
            ::raise(SIGUSR1);
            std::_Exit(0);  // not reached
        },
        ::testing::KilledBySignal(SIGUSR1), "");
    EXPECT_EQ(pty.Read(3, std::chrono::milliseconds(2000)), (std::vector<std::uint8_t>{0x2A, 0, 0}));
}

}  // namespace

namespace {

timespec In(std::chrono::milliseconds delay) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec +
                         static_cast<long long>(delay.count()) * 1000000LL;
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

using Wait = IO::SerialStream::WaitResult;

TEST(WaitReadable, WaitsForTheRestOfAPartialReply) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    ASSERT_TRUE(pty.Write(std::vector<std::uint8_t>(10, 0x2B)));
    ASSERT_TRUE(pty.WaitUntilWaiting(10));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.Write(std::vector<std::uint8_t>(15, 0x00));
    });
    EXPECT_EQ(stream.WaitReadable(25, In(std::chrono::milliseconds(5000))), Wait::kReady);
    rest.join();
    EXPECT_EQ(stream.Available(), 25);
}

TEST(WaitReadable, GivesUpAtTheDeadline) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    ASSERT_TRUE(pty.Write(std::vector<std::uint8_t>(10, 0x2B)));
    ASSERT_TRUE(pty.WaitUntilWaiting(10));
    EXPECT_EQ(stream.WaitReadable(25, In(std::chrono::milliseconds(100))), Wait::kTimedOut);
}

// A hang-up after part of a reply ends the wait at once, not at the deadline.
TEST(WaitReadable, AHangUpEndsTheWaitEvenWithPartOfAReplyWaiting) {
    for (int partial : {0, 10}) {
        PtyPair pty;
        IO::SerialStream stream(pty.path());
        if (partial > 0) {
            ASSERT_TRUE(pty.Write(std::vector<std::uint8_t>(partial, 0x2B)));
            ASSERT_TRUE(pty.WaitUntilWaiting(partial));
        }
        pty.HangUp();
        const auto start = Clock::now();
        EXPECT_EQ(stream.WaitReadable(25, In(std::chrono::milliseconds(5000))), Wait::kClosed) << partial;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0) << partial;
    }
}

}  // namespace
